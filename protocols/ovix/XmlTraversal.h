#ifndef ZENTOA_XML_TRAVERSAL_H
#define ZENTOA_XML_TRAVERSAL_H

// Finds elements of a TinyXML tree one match per call, depth-first in
// pre-order from a start element (included; its siblings never). The
// document must outlive the search and must not change between calls.

class TiXmlElement;

// The search state shared by the class and the plain-function form.
struct XmlSearchState {
    enum { kByAttribute = 0, kByName = 1, kEvery = 2 };
    TiXmlElement *start = nullptr;
    char *attrName = nullptr;   // kByAttribute
    char *attrValue = nullptr;  // kByAttribute
    TiXmlElement *last = nullptr;
    int mode = kEvery;
    char *name = nullptr;  // kByName
    bool passedLast = false;
};

// The next match after the previous answer, or null; after a null the next
// call starts over with the first match. Each call resumes where the last
// one stopped, so a whole walk costs one pass over the tree.
TiXmlElement *XmlSearchNext(XmlSearchState *s);

class CXmlTraversal {
public:
    CXmlTraversal(TiXmlElement *start, char *attrName, char *attrValue);
    CXmlTraversal(TiXmlElement *start, const char *name);
    explicit CXmlTraversal(TiXmlElement *start);
    virtual ~CXmlTraversal();
    CXmlTraversal(const CXmlTraversal &) = delete;
    CXmlTraversal &operator=(const CXmlTraversal &) = delete;

    TiXmlElement *FindNextElement();

private:
    XmlSearchState s_;
};

#endif
