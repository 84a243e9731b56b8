// The two report files: "report.json" for tools and "README.md" for people. Both are pure functions of
// the record, so a report can be written again byte for byte from what it holds.
#include "bug_report/report.h"

#include <cstdio>
#include <vector>

namespace bug_report {

// These words are written into both report files, so changing one changes the format. Any value
// without its own case reads as "context".
const char* roleName(AttachmentRole role) {
    switch (role) {
    case AttachmentRole::screenshot: return "screenshot";
    case AttachmentRole::reference: return "reference";
    case AttachmentRole::reproduction: return "reproduction";
    default: return "context";
    }
}

// Depends on the numeric order of the enumerators: values 0 and 1 are pictures. Inserting or
// reordering roles changes which attachments the form and the README show as images.
bool isPicture(AttachmentRole role) {
    return static_cast<std::uint8_t>(role) < 2;
}

namespace {

// Every value in the file is a string, an array or an object, laid out two blanks per level with each
// item on its own line; an empty array stays "[]" on its key's line.
class JsonWriter {
public:
    // Must be followed by value() or open(): the flag set here makes the next separator() write
    // nothing, which keeps the value on the key's line.
    void key(std::string_view k) {
        separator();
        string(k);
        text_ += ": ";
        afterKey_ = true;
    }
    void value(std::string_view v) {
        separator();
        string(v);
    }
    void open(char c) {
        // Runs before the new level is pushed, so the bracket is placed as an item of the
        // enclosing level.
        separator();
        text_ += c;
        levels_.push_back(false);
    }
    void close(char c) {
        // Needs a matching open(), since back() on an empty vector is undefined. The level is
        // popped before the line break, so the closing bracket is indented like the line that
        // opened it.
        const bool held = levels_.back();
        levels_.pop_back();
        if (held) newline();
        text_ += c;
    }
    // Moves the text out, so the writer is finished after this call.
    std::string take() { return std::move(text_); }

private:
    void separator() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        // The outermost value has no enclosing level and so gets neither a comma nor a line break.
        if (levels_.empty()) return;
        // The first item in a level only marks it as holding something; later ones put a comma
        // first. Two members in the root object come out as line break, first, comma, line break,
        // second.
        if (levels_.back())
            text_ += ',';
        else
            levels_.back() = true;
        newline();
    }
    void newline() {
        text_ += '\n';
        text_.append(2 * levels_.size(), ' ');
    }
    void string(std::string_view s) {
        text_ += '"';
        for (const char c : s) {
            // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative and
            // pass the test below 0x20. As unsigned it is 195 and is copied as it is.
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
            case '\t': text_ += "\\t"; break;
            case '\n': text_ += "\\n"; break;
            case '\r': text_ += "\\r"; break;
            case '"': text_ += "\\\""; break;
            case '\\': text_ += "\\\\"; break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    text_ += escaped;
                } else {
                    text_ += c;
                }
            }
        }
        text_ += '"';
    }

    std::string text_;
    std::vector<bool> levels_; // per open level: it holds an item already
    bool afterKey_ = false;
};

void member(JsonWriter& json, std::string_view k, std::string_view v) {
    json.key(k);
    json.value(v);
}

// A table cell stays on one row, and a "|" in it does not end the cell.
std::string cell(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n' || c == '\r')
            out += ' ';
        else if (c == '|')
            out += "\\|";
        else
            out += c;
    }
    return out;
}

bool endsWith(const std::string& text, std::string_view tail) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Members are written in a fixed order and also when empty, so a reader finds the same keys in
// each report.
std::string toJson(const Report& report) {
    JsonWriter json;
    json.open('{');
    member(json, "format", "bug-report/1");
    member(json, "application", report.application);
    member(json, "created", report.created);
    member(json, "summary", report.summary);
    member(json, "description", report.description);
    json.key("facts");
    json.open('[');
    for (const Fact& fact : report.facts) {
        json.open('{');
        member(json, "name", fact.name);
        member(json, "value", fact.value);
        json.close('}');
    }
    json.close(']');
    json.key("attachments");
    json.open('[');
    for (const Attachment& attachment : report.attachments) {
        json.open('{');
        member(json, "file", attachment.file);
        member(json, "role", roleName(attachment.role));
        member(json, "label", attachment.label);
        json.close('}');
    }
    json.close(']');
    json.key("reproduction");
    json.open('{');
    member(json, "summary", report.reproduction.summary);
    json.key("steps");
    json.open('[');
    for (const std::string& step : report.reproduction.steps) json.value(step);
    json.close(']');
    member(json, "command", report.reproduction.command);
    json.close('}');
    json.close('}');
    std::string text = json.take();
    text += '\n';
    return text;
}

// Unlike the JSON, this leaves out a section that has nothing to show. Blocks end with a blank
// line so that the next heading stands apart.
std::string toMarkdown(const Report& report) {
    std::string md;
    md += "# " + report.summary + "\n\n";
    md += report.application + " \xE2\x80\x94 " + report.created + "\n\n";
    if (!report.description.empty()) md += report.description + "\n\n";

    if (!report.attachments.empty()) {
        md += "## Attachments\n\n";
        for (const Attachment& a : report.attachments) {
            if (isPicture(a.role)) {
                md += "### " + a.label + "\n\n";
                md += "![" + a.label + "](" + a.file + ")\n\n";
            } else {
                md += "- `" + a.file + "` (" + roleName(a.role) + ") " + a.label + "\n";
            }
        }
        // A picture already ends with a blank line, but a list item ends with a single line feed
        // and needs one more.
        if (!endsWith(md, "\n\n")) md += '\n';
    }

    const Reproduction& r = report.reproduction;
    if (!r.summary.empty() || !r.steps.empty() || !r.command.empty()) {
        md += "## Reproduction\n\n";
        if (!r.summary.empty()) md += r.summary + "\n\n";
        // The index starts at 0 and the printed numbers at 1.
        for (std::size_t i = 0; i < r.steps.size(); ++i) md += std::to_string(i + 1) + ". " + r.steps[i] + "\n";
        if (!r.steps.empty()) md += '\n';
        if (!r.command.empty()) {
            // The fence must not occur in the command, or the block would end inside it.
            std::string fence = "```";
            while (r.command.find(fence) != std::string::npos) fence += '`';
            // A command that contains three backticks in a row gets a fence of four, and one with
            // four gets five.
            md += fence + "\n" + r.command;
            // The closing fence must start its own line; a command that already ends in a line
            // feed gets no second one. back() is valid because the command is not empty here.
            if (r.command.back() != '\n') md += '\n';
            md += fence + "\n\n";
        }
    }

    if (!report.facts.empty()) {
        md += "## Facts\n\n| name | value |\n|---|---|\n";
        for (const Fact& fact : report.facts) md += "| " + cell(fact.name) + " | " + cell(fact.value) + " |\n";
    }
    return md;
}

} // namespace bug_report
