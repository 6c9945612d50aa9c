#ifndef ZENTOA_DVR_SEARCH_H
#define ZENTOA_DVR_SEARCH_H

// The recorder search: one "SEARCHDEV" broadcast to UDP port 9013, then the
// answers of the window, each passed to the callback when its QVIP is the
// address it came from.

#include "search_answers.h"
#include "search_task.h"

namespace zentoa {

class Dicovery9013 : public AnswerTask<DvrSearchInfo> {
public:
    Dicovery9013() : AnswerTask("DVRSearch") {}
    ~Dicovery9013() override { Stop(); }
    bool isDvrSearchTaskOver() { return IsOver(); }

private:
    void Run() override;
};

}  // namespace zentoa

#endif
