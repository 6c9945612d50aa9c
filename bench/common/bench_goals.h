// The goals of a benchmark, printed as one table at its end, and the exit
// status that says whether all were met.
//
//   bench::Goals goals("bench_x");
//   goals.Ratio("64 KiB frames / plain reader", sdk, plain, bench::AtLeast(0.8), "MB/s");
//   goals.Above("open to first frame", sdk, plain, 5.0, "ms");
//   goals.Value("connect median", ms, bench::AtMost(2.0), "ms");
//   return goals.Finish();
//
// The table has one row per goal: the goal, the figure measured, its
// reference of the same run, the ratio (or difference), and "met" or
// "MISSED". A figure that could not be measured (negative, or a reference
// of zero) misses its goal. Every missed goal is also printed on a line of
// its own, "GOAL MISSED <program>: <goal> ...", which scripts/bench.sh
// gathers into the run's list of missed goals. Finish() answers the exit
// status: 0 when every goal was met, kMissed otherwise; a benchmark that
// cannot run at all exits with another non-zero status of its own.
#ifndef CMS_BENCH_GOALS_H
#define CMS_BENCH_GOALS_H

#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr int kMissed = 3;

struct Bound {
    double value;
    bool atMost;
};

inline Bound AtLeast(double v) { return {v, false}; }
inline Bound AtMost(double v) { return {v, true}; }

class Goals {
public:
    explicit Goals(std::string program) : program_(std::move(program)) {}

    // measured / reference within the bound.
    void Ratio(const std::string &what, double measured, double reference, Bound b, const std::string &unit = "")
    {
        Row r = Start(what, Sign(b) + Fmt(b.value) + "x", measured, unit);
        r.refText = Fmt(reference) + Unit(unit);
        if (measured >= 0 && reference > 0) Judge(r, measured / reference, b, Fmt(measured / reference) + "x");
        rows_.push_back(r);
    }

    // measured - reference at most maxAbove (a delay or time that the
    // system adds to its reference).
    void Above(const std::string &what, double measured, double reference, double maxAbove,
               const std::string &unit = "")
    {
        Row r = Start(what, "<= +" + Fmt(maxAbove) + Unit(unit), measured, unit);
        r.refText = Fmt(reference) + Unit(unit);
        if (measured >= 0 && reference >= 0) {
            double d = measured - reference;
            Judge(r, d, AtMost(maxAbove), (d >= 0 ? "+" : "") + Fmt(d) + Unit(unit));
        }
        rows_.push_back(r);
    }

    // measured itself within the bound; the reference, when there is one,
    // is shown beside it.
    void Value(const std::string &what, double measured, Bound b, const std::string &unit = "",
               const std::string &reference = "-")
    {
        Row r = Start(what, Sign(b) + Fmt(b.value) + Unit(unit), measured, unit);
        r.refText = reference;
        if (measured >= 0) Judge(r, measured, b, "-");
        rows_.push_back(r);
    }

    // A yes/no goal (every frame arrived, every session carried its bytes);
    // detail says what was counted.
    void Check(const std::string &what, bool met, const std::string &detail)
    {
        Row r;
        r.what = what;
        r.goal = "yes";
        r.measured = detail;
        r.refText = "-";
        r.ratio = "-";
        r.measuredOk = true;
        r.met = met;
        rows_.push_back(r);
    }

    bool AllMet() const
    {
        for (const Row &r : rows_)
            if (!r.met) return false;
        return true;
    }

    // Prints the table and the missed goals; answers the exit status.
    int Finish() const
    {
        size_t w = 4;
        for (const Row &r : rows_) w = std::max(w, r.what.size());
        printf("goals (%s):\n", program_.c_str());
        printf("  %-*s  %-14s  %-20s  %-20s  %-10s  %s\n", int(w), "goal", "bound", "measured", "reference", "ratio",
               "result");
        for (const Row &r : rows_)
            printf("  %-*s  %-14s  %-20s  %-20s  %-10s  %s\n", int(w), r.what.c_str(), r.goal.c_str(),
                   r.measured.c_str(), r.refText.c_str(), r.ratio.c_str(), Result(r));
        for (const Row &r : rows_)
            if (!r.met)
                printf("GOAL MISSED %s: %s %s, measured %s (%s)\n", program_.c_str(), r.what.c_str(), r.goal.c_str(),
                       r.measured.c_str(), r.measuredOk ? r.ratio.c_str() : "not measured");
        fflush(stdout);
        return AllMet() ? 0 : kMissed;
    }

private:
    struct Row {
        std::string what, goal, measured, refText, ratio = "n/a";
        bool measuredOk = false;
        bool met = false;
    };

    static std::string Fmt(double v)
    {
        char b[32];
        snprintf(b, sizeof b, v != 0 && (v < 0.1 && v > -0.1) ? "%.3f" : "%.2f", v);
        return b;
    }
    static std::string Unit(const std::string &u) { return u.empty() ? "" : " " + u; }
    static std::string Sign(Bound b) { return b.atMost ? "<= " : ">= "; }
    static const char *Result(const Row &r)
    {
        return r.met ? "met" : r.measuredOk ? "MISSED" : "MISSED (not measured)";
    }

    static Row Start(const std::string &what, const std::string &goal, double measured, const std::string &unit)
    {
        Row r;
        r.what = what;
        r.goal = goal;
        r.measured = measured >= 0 ? Fmt(measured) + Unit(unit) : "n/a";
        return r;
    }

    static void Judge(Row &r, double x, Bound b, const std::string &shown)
    {
        r.measuredOk = true;
        r.ratio = shown;
        r.met = b.atMost ? x <= b.value : x >= b.value;
    }

    std::string program_;
    std::vector<Row> rows_;
};

}  // namespace bench

#endif
