/*
 * Plain-function wrappers over the XML search: each Start call allocates a task with strdup copies
 * of its search strings and sets the start element and mode, FindNextElement steps it through
 * XmlSearchNext, and CloseTask releases the copies and the task.
 */
#include "xmlTravalsal.h"

#include <stdlib.h>
#include <string.h>

#include <new>

_tagTraversalTask *StartTaskByAttr(TiXmlElement *start, char *attrName, char *attrValue)
{
    if (attrName == nullptr || attrValue == nullptr) return nullptr;
    _tagTraversalTask *t = new (std::nothrow) _tagTraversalTask();
    if (t == nullptr) return nullptr;
    t->start = start;
    t->mode = XmlSearchState::kByAttribute;
    t->attrName = strdup(attrName);
    t->attrValue = strdup(attrValue);
    // A failed copy releases the half-built task and answers null, the same as a failed
    // allocation.
    if (t->attrName == nullptr || t->attrValue == nullptr) {
        CloseTask(t);
        return nullptr;
    }
    return t;
}

_tagTraversalTask *StartTaskByName(TiXmlElement *start, const char *name)
{
    if (name == nullptr) return nullptr;
    _tagTraversalTask *t = new (std::nothrow) _tagTraversalTask();
    if (t == nullptr) return nullptr;
    t->start = start;
    t->mode = XmlSearchState::kByName;
    t->name = strdup(name);
    if (t->name == nullptr) {
        CloseTask(t);
        return nullptr;
    }
    return t;
}

TiXmlElement *FindNextElement(_tagTraversalTask *task) { return XmlSearchNext(task); }

int CloseTask(_tagTraversalTask *task)
{
    if (task == nullptr) return 0;
    free(task->attrName);
    free(task->attrValue);
    free(task->name);
    delete task;
    return 0;
}
