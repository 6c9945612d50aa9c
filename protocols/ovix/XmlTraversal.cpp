/*
 * Implements a resumable pre-order element search. XmlSearchNext keeps the last match in the state
 * and, on each call, walks on from that match's successor. It tests each element by attribute
 * value, by tag name or unconditionally. CXmlTraversal owns such a state and copies its strings
 * with strdup, freeing them when it is destroyed.
 */
#include "XmlTraversal.h"

#include <stdlib.h>
#include <string.h>

#include <tinyxml.h>

namespace {

bool matches(const XmlSearchState *s, TiXmlElement *e)
{
    switch (s->mode) {
    case XmlSearchState::kByAttribute: {
        // A missing attribute name or value never matches, so a search built with null arguments
        // finds nothing.
        if (s->attrName == nullptr || s->attrValue == nullptr) return false;
        const char *v = e->Attribute(s->attrName);
        return v != nullptr && strcmp(v, s->attrValue) == 0;
    }
    case XmlSearchState::kByName: {
        const char *v = e->Value();
        return s->name != nullptr && v != nullptr && strcmp(v, s->name) == 0;
    }
    case XmlSearchState::kEvery: return true;
    default: return false;
    }
}

// Pre-order successor of e inside the subtree of start, without recursion.
TiXmlElement *successor(TiXmlElement *start, TiXmlElement *e)
{
    // Children come first. Otherwise the next sibling of e, or of its nearest ancestor below
    // start, follows. The climb stops at start, so start's siblings are never visited, and
    // reaching start or a non-element parent gives null.
    if (TiXmlElement *child = e->FirstChildElement()) return child;
    while (e != nullptr && e != start) {
        if (TiXmlElement *sibling = e->NextSiblingElement()) return sibling;
        TiXmlNode *parent = e->Parent();
        e = parent != nullptr ? parent->ToElement() : nullptr;
    }
    return nullptr;
}

}  // namespace

TiXmlElement *XmlSearchNext(XmlSearchState *s)
{
    if (s == nullptr || s->start == nullptr) return nullptr;
    if (s->mode < XmlSearchState::kByAttribute || s->mode > XmlSearchState::kEvery) return nullptr;
    // A fresh state, or one whose last call ran off the end, restarts at start itself.
    TiXmlElement *e = (s->last == nullptr || s->passedLast) ? s->start : successor(s->start, s->last);
    for (; e != nullptr; e = successor(s->start, e)) {
        if (matches(s, e)) {
            s->last = e;
            s->passedLast = false;
            return e;
        }
    }
    // Marks the end, so the next call starts over from start.
    s->passedLast = true;
    return nullptr;
}

CXmlTraversal::CXmlTraversal(TiXmlElement *start, char *attrName, char *attrValue)
{
    s_.start = start;
    s_.mode = XmlSearchState::kByAttribute;
    s_.attrName = attrName != nullptr ? strdup(attrName) : nullptr;
    s_.attrValue = attrValue != nullptr ? strdup(attrValue) : nullptr;
}

CXmlTraversal::CXmlTraversal(TiXmlElement *start, const char *name)
{
    s_.start = start;
    s_.mode = XmlSearchState::kByName;
    s_.name = name != nullptr ? strdup(name) : nullptr;
}

CXmlTraversal::CXmlTraversal(TiXmlElement *start)
{
    s_.start = start;
    s_.mode = XmlSearchState::kEvery;
}

CXmlTraversal::~CXmlTraversal()
{
    free(s_.attrName);
    free(s_.attrValue);
    free(s_.name);
}

TiXmlElement *CXmlTraversal::FindNextElement() { return XmlSearchNext(&s_); }
