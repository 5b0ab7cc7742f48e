/*
 * Turns a call's response into JSON text, either whole through materialized() or piece by piece
 * through AutomationAnswerStream. The stream's constructor lays the answer out as steps: fixed
 * text, arrays whose elements are made on demand, and the text lines. appendPiece() walks those
 * steps with step_ and index_. size() makes one full pass first to count the bytes and find values
 * that can't be encoded, and next() then hands out the answer in a second pass.
 */
#include "automation/protocol.h"

#include <algorithm>
#include <utility>

namespace automation {

namespace {

// A text's JSON escapes without the quotes around it.
void appendEscaped(std::string& out, std::string text) {
    // The encoded string starts and ends with a quote, so dropping one byte at each end leaves the
    // escapes: a"b is encoded as "a\"b" (6 bytes) and 4 are appended.
    const std::string quoted = AutomationJSON(std::move(text)).encodedData();
    out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

AutomationCallResponse AutomationCallResponse::success(AutomationAnswerParts parts) {
    AutomationCallResponse response;
    response.ok = true;
    response.parts = std::make_shared<const AutomationAnswerParts>(std::move(parts));
    return response;
}

AutomationCallResponse AutomationCallResponse::materialized() const {
    AutomationCallResponse whole = *this;
    if (!parts) return whole;
    whole.parts.reset();
    AutomationJSON::Object members = parts->members;
    for (const auto& [key, elements] : parts->arrays) {
        AutomationJSON::Array array;
        array.reserve(elements.count);
        for (std::size_t i = 0; i < elements.count; ++i) array.push_back(elements.element(i));
        // A made array replaces a held member with the same key; the stream's constructor skips
        // that held member to match.
        members.insert_or_assign(key, AutomationJSON(std::move(array)));
    }
    whole.result = AutomationJSON(std::move(members));
    std::string text;
    for (std::size_t i = 0; i < parts->lineCount; ++i) {
        if (i > 0) text += '\n';
        text += parts->line(i);
    }
    whole.text = std::move(text);
    return whole;
}

AutomationAnswerStream::AutomationAnswerStream(AutomationCallResponse response) : response_(std::move(response)) {
    const auto* parts = response_.parts.get();
    if (!parts) {
        steps_.push_back({std::move(response_).encodedData()});
        return;
    }
    // The members in the order encodedData() writes them: keys sorted, made and held ones merged.
    steps_.push_back({R"({"ok":true,"result":{)"});
    auto held = parts->members.begin();
    auto made = parts->arrays.begin();
    bool first = true;
    while (held != parts->members.end() || made != parts->arrays.end()) {
        if (held != parts->members.end() && parts->arrays.contains(held->first)) {
            ++held;
            continue;
        }
        const bool takeMade = held == parts->members.end() || (made != parts->arrays.end() && made->first < held->first);
        const std::string& key = takeMade ? made->first : held->first;
        // Text joins the last literal step unless that step is an array, which needs a new step
        // after it. The reference is no longer used when push_back() below may move the steps.
        std::string& literal = steps_.back().elements || steps_.back().lines ? steps_.emplace_back().literal : steps_.back().literal;
        if (!first) literal += ',';
        first = false;
        literal += AutomationJSON(key).encodedData();
        literal += ':';
        if (takeMade) {
            steps_.push_back({{}, &made->second});
            ++made;
        } else {
            if (!held->second.isEncodable()) unwritable_ = true;
            literal += held->second.encodedData();
            ++held;
        }
    }
    steps_.push_back({R"(},"text":")"});
    steps_.push_back({{}, nullptr, true});
    steps_.push_back({R"("})"});
}

void AutomationAnswerStream::restart() {
    step_ = 0;
    index_ = 0;
}

bool AutomationAnswerStream::appendPiece(std::string& out) {
    if (step_ >= steps_.size()) return false;
    const Step& step = steps_[step_];
    const auto* parts = response_.parts.get();
    if (step.elements) {
        const std::size_t count = step.elements->count;
        // index_ 0 writes the opening bracket, 1 to count the elements, count + 1 the closing one.
        // Two elements take four calls; an empty array takes two and gives [].
        if (index_ == 0) {
            out += '[';
        } else if (index_ <= count) {
            if (index_ > 1) out += ',';
            const AutomationJSON element = step.elements->element(index_ - 1);
            if (!element.isEncodable()) unwritable_ = true;
            out += element.encodedData();
        } else {
            out += ']';
            ++step_;
            index_ = 0;
            return true;
        }
        ++index_;
        return true;
    }
    if (step.lines) {
        if (index_ < parts->lineCount) {
            if (index_ > 0) out += "\\n";
            appendEscaped(out, parts->line(index_));
            ++index_;
            return true;
        }
        // Nothing is appended here, yet the result is true, so true means a step forward and not
        // new text.
        ++step_;
        index_ = 0;
        return true;
    }
    out += step.literal;
    ++step_;
    return true;
}

std::size_t AutomationAnswerStream::size() {
    if (size_) return *size_;
    restart();
    std::size_t total = 0;
    std::string scratch;
    while (appendPiece(scratch)) {
        total += scratch.size();
        scratch.clear();
    }
    restart();
    // An unencodable value is known before next() gives out its first byte, so the whole answer
    // can still be swapped for this short one.
    if (unwritable_) {
        steps_ = {Step{R"({"ok":false})"}};
        total = steps_.front().literal.size();
    }
    size_ = total;
    return total;
}

bool AutomationAnswerStream::next(std::string& out, std::size_t minimum) {
    size();
    const std::size_t start = out.size();
    // The floor of 1 keeps a call going past pieces that add no text, so false is returned only
    // once the steps are used up.
    while (out.size() - start < std::max<std::size_t>(minimum, 1) && appendPiece(out)) {
    }
    return out.size() > start;
}

}  // namespace automation
