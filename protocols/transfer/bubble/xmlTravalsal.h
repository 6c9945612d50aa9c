#ifndef ZENTOA_XML_TRAVALSAL_H
#define ZENTOA_XML_TRAVALSAL_H

// The plain-function form of the XML search, for the bubble client.

#include "XmlTraversal.h"

struct _tagTraversalTask : XmlSearchState {};

// A new task, or null when memory is short.
_tagTraversalTask *StartTaskByAttr(TiXmlElement *start, char *attrName, char *attrValue);
_tagTraversalTask *StartTaskByName(TiXmlElement *start, const char *name);
TiXmlElement *FindNextElement(_tagTraversalTask *task);
int CloseTask(_tagTraversalTask *task);

#endif
