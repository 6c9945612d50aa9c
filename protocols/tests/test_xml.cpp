// Element search over TinyXML trees: the class and the plain-function form.

#include <gtest/gtest.h>
#include <pthread.h>
#include <tinyxml.h>

#include <string>
#include <vector>

#include "XmlTraversal.h"
#include "xmlTravalsal.h"

namespace {

// root(a(b, a), a), each element tagged with its position.
const char kTree[] = "<root n=\"0\"><a n=\"1\"><b n=\"2\"/><a n=\"3\"/></a><a n=\"4\"/></root>";

// Renders an element as its tag name followed by its n attribute, for example "a3", or as "null"
// for no element, so whole traversal orders can be compared as strings.
std::string tagOf(TiXmlElement *e) { return e == nullptr ? "null" : std::string(e->Value()) + e->Attribute("n"); }

// From the root with the name "a", elements come in pre-order: a3 sits inside a1 and so comes
// before the sibling a4. After that comes a single null, and the next call starts over at a1.
TEST(XmlTraversal, ByNameWalksInPreOrderThenStartsOver)
{
    TiXmlDocument doc;
    doc.Parse(kTree);
    ASSERT_FALSE(doc.Error());
    CXmlTraversal t(doc.RootElement(), "a");
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(tagOf(t.FindNextElement()));
    EXPECT_EQ((std::vector<std::string>{"a1", "a3", "a4", "null", "a1", "a3"}), seen);

    // The start element itself comes first; its siblings never.
    TiXmlElement *first = doc.RootElement()->FirstChildElement("a");
    // Starting at a1 limits the walk to a1 and its subtree, so a4, a sibling of a1, never appears.
    CXmlTraversal fromA(first, "a");
    EXPECT_EQ("a1", tagOf(fromA.FindNextElement()));
    EXPECT_EQ("a3", tagOf(fromA.FindNextElement()));
    EXPECT_EQ("null", tagOf(fromA.FindNextElement()));
}

TEST(XmlTraversal, EveryElementAndALeafStart)
{
    TiXmlDocument doc;
    doc.Parse(kTree);
    // Without a name every element matches, so the walk gives the full pre-order of the tree.
    CXmlTraversal all(doc.RootElement());
    std::string order;
    for (TiXmlElement *e = all.FindNextElement(); e != nullptr; e = all.FindNextElement()) order += tagOf(e) + " ";
    EXPECT_EQ("root0 a1 b2 a3 a4 ", order);
    TiXmlElement *leaf = doc.RootElement()->FirstChildElement("a")->FirstChildElement("b");
    // A leaf start yields only itself, then null.
    CXmlTraversal one(leaf);
    EXPECT_EQ("b2", tagOf(one.FindNextElement()));
    EXPECT_EQ("null", tagOf(one.FindNextElement()));
}

// In the attribute form, s2 has no k and s3 has k="y", so only s1 and s4 match; s4 is still found
// under its non-matching parent.
TEST(XmlTraversal, ByAttributeSkipsOtherValuesAndMissingAttributes)
{
    TiXmlDocument doc;
    doc.Parse("<r><s k=\"x\" n=\"1\"/><s n=\"2\"/><s k=\"y\" n=\"3\"><s k=\"x\" n=\"4\"/></s></r>");
    char name[] = "k", value[] = "x";
    CXmlTraversal t(doc.RootElement(), name, value);
    EXPECT_EQ("s1", tagOf(t.FindNextElement()));
    EXPECT_EQ("s4", tagOf(t.FindNextElement()));
    EXPECT_EQ("null", tagOf(t.FindNextElement()));
    _tagTraversalTask *task = StartTaskByAttr(doc.RootElement(), name, value);
    ASSERT_NE(nullptr, task);
    EXPECT_EQ("s1", tagOf(FindNextElement(task)));
    EXPECT_EQ("s4", tagOf(FindNextElement(task)));
    EXPECT_EQ(0, CloseTask(task));
}

TEST(XmlTraversal, TaskFormMatchesTheClass)
{
    TiXmlDocument doc;
    doc.Parse(kTree);
    // The task functions give the same sequence as the class, including the restart after null.
    _tagTraversalTask *task = StartTaskByName(doc.RootElement(), "a");
    ASSERT_NE(nullptr, task);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(tagOf(FindNextElement(task)));
    EXPECT_EQ((std::vector<std::string>{"a1", "a3", "a4", "null", "a1"}), seen);
    EXPECT_EQ(0, CloseTask(task));
    // CloseTask accepts null and returns 0. StartTaskByName returns null when given no name.
    EXPECT_EQ(0, CloseTask(nullptr));
    EXPECT_EQ(nullptr, StartTaskByName(doc.RootElement(), nullptr));
}

// Passed to the worker thread: count is written only there and read only after pthread_join.
struct DeepWalk {
    TiXmlElement *root;
    int count = 0;
};

// Thread body: counts every "e" element reached from w->root.
void *walkDeep(void *p)
{
    DeepWalk *w = static_cast<DeepWalk *>(p);
    CXmlTraversal t(w->root, "e");
    while (t.FindNextElement() != nullptr) ++w->count;
    return nullptr;
}

TEST(XmlTraversal, DeepDocumentsNeedNoDeepStack)
{
    // Built in code: TinyXML's own parser would recurse as deep as the document.
    const int depth = 20000;
    TiXmlElement *root = new TiXmlElement("e");
    TiXmlElement *cur = root;
    // Builds a chain in which each "e" is the only child of the one above it. LinkEndChild returns
    // the node it linked, so cur moves one level down per step.
    for (int i = 1; i < depth; ++i) cur = cur->LinkEndChild(new TiXmlElement("e"))->ToElement();
    DeepWalk walk{root};
    // A walk that recursed per level would overflow this small stack.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The stack is 64 KiB, far smaller than 20000 nested frames would need.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, &attr, walkDeep, &walk));
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    // Every level is named "e", so the count must equal the depth.
    EXPECT_EQ(depth, walk.count);
    // Unlink from the bottom: TinyXML frees children recursively.
    std::vector<TiXmlElement *> chain;
    for (TiXmlElement *e = root; e != nullptr; e = e->FirstChildElement()) chain.push_back(e);
    // Working from the deepest pair upward, each RemoveChild frees an element that has no children
    // left, so the final delete frees only the root.
    for (size_t i = chain.size(); i-- > 1;) chain[i - 1]->RemoveChild(chain[i]);
    delete root;
}

}  // namespace
