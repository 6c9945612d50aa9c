/*
 * Parses a comma list of key=value pairs into a LinkSpec and runs one direction of an impaired
 * link. Push decides for each packet whether it is lost, duplicated or reordered, works out a due
 * time from the rate, delay and jitter, and stores a copy in a min-heap ordered by due time and
 * then by push order. NextDueUs and PopDue let the caller wait for packets and release them in
 * that order. Time always comes from the caller, in microseconds.
 */
#include "link_model.h"

#include <stdlib.h>

#include <sstream>

namespace netmover {

// Only the keys named in text are written, so a second call on the same spec overrides just those
// keys. An empty text returns true. Keys that come before a bad item stay written.
bool ParseLinkSpec(const std::string &text, LinkSpec *spec, std::string *error)
{
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        char *end = nullptr;
        double v = strtod(value.c_str(), &end);
        // Rejects a missing '=' (the value is empty), trailing text such as "5ms", and negative
        // values such as "delay=-1".
        if (value.empty() || end == nullptr || *end != '\0' || v < 0) {
            *error = "bad value in \"" + item + "\"";
            return false;
        }
        bool probability = key == "loss" || key == "reorder" || key == "dup";
        if (probability && v > 1) {
            *error = key + " is a probability from 0 to 1";
            return false;
        }
        if (key == "delay")
            spec->delayMs = v;
        else if (key == "jitter")
            spec->jitterMs = v;
        else if (key == "loss")
            spec->loss = v;
        else if (key == "reorder")
            spec->reorder = v;
        else if (key == "dup")
            spec->duplicate = v;
        else if (key == "rate")
            spec->rateKbit = static_cast<uint64_t>(v);
        else if (key == "queue")
            spec->queue = static_cast<size_t>(v);
        else {
            *error = "unknown key \"" + key + "\"";
            return false;
        }
    }
    return true;
}

LinkModel::LinkModel(const LinkSpec &spec, uint64_t seed) : spec_(spec), rng_(seed) {}

bool LinkModel::chance(double p)
{
    if (p <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

void LinkModel::schedule(uint64_t due, const uint8_t *packet, size_t length)
{
    // Duplicates count against this limit too. An overflow is counted apart from a loss.
    if (heap_.size() >= spec_.queue) {
        ++stats_.overflow;
        return;
    }
    // seq_ breaks ties, so packets with equal due times come out in push order. The bytes are
    // copied, so the caller may reuse its buffer.
    heap_.push(Held{due, seq_++, std::vector<uint8_t>(packet, packet + length)});
}

void LinkModel::Push(uint64_t nowUs, const uint8_t *packet, size_t length)
{
    ++stats_.in;
    // Loss is drawn once per packet, before duplication. Each copy then draws its own reorder and
    // jitter.
    if (chance(spec_.loss)) {
        ++stats_.lost;
        return;
    }
    int copies = chance(spec_.duplicate) ? 2 : 1;
    if (copies == 2) ++stats_.duplicated;
    for (int c = 0; c < copies; ++c) {
        if (chance(spec_.reorder)) {
            ++stats_.reordered;
            // A reordered copy is due at nowUs, so it overtakes held packets with later due times.
            // It skips the rate and delay and leaves linkFreeUs_ unchanged.
            schedule(nowUs, packet, length);
            continue;
        }
        uint64_t sent = nowUs;
        if (spec_.rateKbit > 0) {
            // Bits on the wire at rate kbit/s: length * 8 * 1000 / rate microseconds.
            uint64_t wire = static_cast<uint64_t>(length) * 8000ULL / spec_.rateKbit;
            sent = (linkFreeUs_ > nowUs ? linkFreeUs_ : nowUs) + wire;
            linkFreeUs_ = sent;
        }
        double delay = spec_.delayMs;
        if (spec_.jitterMs > 0) delay += std::uniform_real_distribution<double>(-spec_.jitterMs, spec_.jitterMs)(rng_);
        // Jitter can pull a copy's due time before that of an earlier packet, which also reorders.
        // A negative total, such as delay 1 with a draw of -4, becomes 0.
        if (delay < 0) delay = 0;
        schedule(sent + static_cast<uint64_t>(delay * 1000.0), packet, length);
    }
}

uint64_t LinkModel::NextDueUs() const { return heap_.empty() ? UINT64_MAX : heap_.top().due; }

bool LinkModel::PopDue(uint64_t nowUs, std::vector<uint8_t> *packet)
{
    if (heap_.empty() || heap_.top().due > nowUs) return false;
    *packet = std::move(const_cast<Held &>(heap_.top()).data);
    heap_.pop();
    ++stats_.out;
    return true;
}

}  // namespace netmover
