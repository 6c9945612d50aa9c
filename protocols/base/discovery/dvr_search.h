#ifndef ZENTOA_DVR_SEARCH_H
#define ZENTOA_DVR_SEARCH_H

// The recorder search: one "SEARCHDEV" broadcast to UDP port 9013, then the
// answers of the window, each passed to the callback when its QVIP is the
// address it came from.

#include "search_answers.h"
#include "search_task.h"

namespace zentoa {

class Dicovery9013 : public SearchTask {
public:
    typedef void (*Callback)(DvrSearchInfo info, void *user);
    ~Dicovery9013() override { Stop(); }
    bool Start(Callback callback, unsigned long windowMs, void *user);
    bool isDvrSearchTaskOver() { return IsOver(); }

private:
    void Run() override;
    Callback callback_ = nullptr;
    void *userValue_ = nullptr;
};

}  // namespace zentoa

#endif
