// A full walk over every element of a 10,000-element document with
// CXmlTraversal::FindNextElement, next to a direct pre-order walk over the
// same TinyXML tree.

#include <stdio.h>
#include <tinyxml.h>

#include <chrono>
#include <string>

#include "XmlTraversal.h"

namespace {

// A root, 99 groups and 100 items in each group: 10,000 elements.
std::string document()
{
    std::string x = "<root>";
    for (int g = 0; g < 99; ++g) {
        x += "<group id=\"" + std::to_string(g) + "\">";
        for (int i = 0; i < 100; ++i) x += "<item n=\"" + std::to_string(i) + "\"/>";
        x += "</group>";
    }
    return x + "</root>";
}

// The reference: plain recursion over first child and next sibling.
int directWalk(TiXmlElement *e)
{
    int count = 1;
    for (TiXmlElement *c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) count += directWalk(c);
    return count;
}

int traversalWalk(TiXmlElement *root)
{
    CXmlTraversal t(root);
    int count = 0;
    while (t.FindNextElement() != nullptr) ++count;
    return count;
}

template <typename Fn>
double bestOf(int runs, int reps, Fn fn, int *count)
{
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) *count = fn();
        double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps;
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main()
{
    TiXmlDocument doc;
    doc.Parse(document().c_str());
    if (doc.Error()) {
        fprintf(stderr, "bench_zentoa_xml: parse failed\n");
        return 1;
    }
    TiXmlElement *root = doc.RootElement();
    int a = 0, b = 0;
    for (int round = 0; round < 3; ++round) {
        double direct = bestOf(
            5, 200, [&] { return directWalk(root); }, &a);
        double ours = bestOf(
            5, 200, [&] { return traversalWalk(root); }, &b);
        printf("run %d, %d elements: FindNextElement walk %.1f us | direct TinyXML pre-order walk %.1f us (%d) | "
               "ratio %.2f\n",
               round + 1, b, ours, direct, a, ours / direct);
    }
    return a == b ? 0 : 1;
}
