#include "internal/service/show.h"

#include <charconv>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/records/application_json.h"
#include "internal/pkg/util/commons.h"

namespace qor::service {

const char* const kShowUsageText =
    "usage: \n"
    " qor-pkg [show]\t\t\tShow package details.\n"
    "\n"
    "optional arguments:\n"
    " -h, help   show this help message\n";

namespace {

// The value is the catalogue's or a record's: never a control of the terminal, nor a line of its own.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    logs::AppendPrintable(out, value);
    out.push_back('\n');
}

// The size with no decimals, as "%.0f" gives it: the nearest whole number, a tie to the even one.
std::string WholeNumber(float size) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(size), std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
}

// The value of the first detail line whose name (the text before its first colon) is attribute.
std::string AttributeValue(std::string_view text, std::string_view attribute) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;  // a line without a colon names nothing
        if (line.substr(0, colon) == attribute)
            return util::TrimSpace(line.substr(colon + 1));
    }
    return {};
}

}  // namespace

std::string formatPackageDetail(const model::AppInfoStruct& entry) {
    std::string out;
    AppendLine(out, "Package", entry.Package);
    if (!entry.EnName.empty())
        AppendLine(out, "Name", entry.EnName);
    if (!entry.Author.empty())
        AppendLine(out, "Author", entry.Author);
    if (!entry.EnDescription.empty())
        AppendLine(out, "Description", entry.EnDescription);
    AppendLine(out, "GUI", entry.GUI ? "true" : "false");
    if (!entry.UpdateTime.empty())
        AppendLine(out, "UpdateTime", entry.UpdateTime);
    if (!entry.AppVersion.empty())
        AppendLine(out, "Version", entry.AppVersion);
    if (!entry.MinimumQorvixVersion.empty())
        AppendLine(out, "MinimumQorvixVersion", entry.MinimumQorvixVersion);
    if (entry.AppSize != 0)
        AppendLine(out, "AppSize", WholeNumber(entry.AppSize));
    if (entry.DependsApps && !entry.DependsApps->empty()) {
        out.append("DependsApps: ");
        bool first = true;
        for (const model::DependsAppInfo& d : *entry.DependsApps) {
            if (!first)
                out.append(", ");
            first = false;
            // Always ">=": the requirement is shown as a lower bound whatever its comparison says.
            logs::AppendPrintable(out, d.Package);
            out.append(">=");
            logs::AppendPrintable(out, d.AppVersion);
        }
        out.push_back('\n');
    }
    return out;
}

void doShow(std::string_view name, std::optional<std::string_view> attribute) {
    // Only the entry asked for is decoded.
    auto entry = catalogue::Find(name);
    if (!entry) {
        logs::Println("Failed to get package list file. err:", entry.error());
        return;
    }
    std::string text;
    if (*entry)
        text = formatPackageDetail(**entry);
    if (std::string path = records::ApplicationJsonPath(name); !path.empty() && file::Exists(path)) {
        auto record = records::readApplicationJsonFile(path);
        if (!record)
            return;  // the reader has said why
        text +=
            "ScriptPath: " + logs::Printable(record->ScriptPath) + "\nPort: " + std::to_string(record->Port);
    }
    if (text.empty()) {
        logs::Out("Package not exist, please try run qor-pkg update.\n");
        return;
    }
    if (!attribute) {
        text.push_back('\n');
        logs::Out(text);
        return;
    }
    logs::Out(AttributeValue(text, *attribute) + "\n");
}

int handleShow(const Args& args) {
    if (args.size() == 2) {
        if (args[1] == "help" || args[1] == "-h")
            logs::Out(kShowUsageText);
        else
            doShow(args[1]);
        return 0;
    }
    if (args.size() == 4 && args[2] == "-f") {
        doShow(args[1], args[3]);
        return 0;
    }
    logs::Out("qor-pkg [show] : Please enter the correct parameter\n");
    return 0;
}

}  // namespace qor::service
