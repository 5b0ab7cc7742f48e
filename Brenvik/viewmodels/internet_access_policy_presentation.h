#pragma once
// The texts of an app's declared internet-access policy as the badge's popover shows them:
// the subtitle, the website link (http and https only), the connection chips, and the inline
// markup of purposes turned into safe rich text (everything escaped first; emphasis, code and
// http(s) links only; block markup such as headings stays literal).

#include <QString>
#include <QStringList>

#include <optional>

#include "integration/internet_access_policy.h"

namespace brenvik::viewmodels {

struct PolicyChip {
    QString text;
    bool isImportant = false;
    bool operator==(const PolicyChip&) const = default;
};

struct InternetAccessPolicyPresentation {
    static QString subtitle(const std::optional<std::string>& developerName);
    // The link target, or nothing when the text is absent or not an http(s) URL.
    static std::optional<QString> websiteURL(const std::optional<std::string>& website);
    // Direction, protocol, port, and relevance only when it says Essential.
    static std::vector<PolicyChip> chips(const cg::InternetAccessPolicyConnection& connection);
    static QString servicesCount(std::size_t count);
    static QString markdownToRichText(const std::string& markdown);
};

}  // namespace brenvik::viewmodels
