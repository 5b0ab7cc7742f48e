/*
 * Turns the fields of a declared access policy into texts ready to display. Each method is static
 * and depends on its argument alone, so they can be called in whatever order is convenient. Absent
 * or empty fields get fallback wording, while an unusable website gives no value at all. The
 * markdown conversion is the one with steps whose order matters.
 */
#include "viewmodels/internet_access_policy_presentation.h"

#include <QRegularExpression>
#include <QUrl>

namespace brenvik::viewmodels {

QString InternetAccessPolicyPresentation::subtitle(const std::optional<std::string>& developerName) {
    if (developerName && !developerName->empty()) {
        return QStringLiteral("Declared by ") + QString::fromStdString(*developerName);
    }
    return QStringLiteral("Information declared by the app developer");
}

std::optional<QString> InternetAccessPolicyPresentation::websiteURL(const std::optional<std::string>& website) {
    if (!website) return std::nullopt;
    const QUrl url(QString::fromStdString(*website), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")) return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url.toString();
}

// Gives three chips, or four for an essential connection. An outgoing one with no protocol, port
// "443" and relevance "essential" reads Outgoing, Any protocol, Port 443, Essential, with the
// important flag on the last.
std::vector<PolicyChip> InternetAccessPolicyPresentation::chips(const cg::InternetAccessPolicyConnection& c) {
    std::vector<PolicyChip> list;
    list.push_back({c.isIncoming ? QStringLiteral("Incoming") : QStringLiteral("Outgoing"), false});
    list.push_back({c.networkProtocol && !c.networkProtocol->empty() ? QString::fromStdString(*c.networkProtocol)
                                                                     : QStringLiteral("Any protocol"),
                    false});
    list.push_back({c.port && !c.port->empty() ? QStringLiteral("Port ") + QString::fromStdString(*c.port)
                                               : QStringLiteral("Any port"),
                    false});
    if (c.relevance && QString::fromStdString(*c.relevance).compare(QStringLiteral("Essential"), Qt::CaseInsensitive) == 0) {
        list.push_back({QStringLiteral("Essential"), true});
    }
    return list;
}

QString InternetAccessPolicyPresentation::servicesCount(std::size_t count) {
    return QString::number(count) + QStringLiteral(" declared");
}

QString InternetAccessPolicyPresentation::markdownToRichText(const std::string& markdown) {
    // Escape everything first, so no markup of the file's own reaches the label.
    QString text = QString::fromStdString(markdown).toHtmlEscaped();
    // Code spans before emphasis, so stars inside code stay stars.
    static const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]+)\\]\\((https?://[^\\s)]+)\\)"),
                                         QRegularExpression::CaseInsensitiveOption);
    // Strong must be replaced before em: on "**a**" the single-star pattern would match first as
    // "*" around "*a" and leave a stray star.
    static const QRegularExpression strong(QStringLiteral("(\\*\\*|__)(?=\\S)(.+?)(?<=\\S)\\1"));
    static const QRegularExpression em(QStringLiteral("(\\*|_)(?=\\S)(.+?)(?<=\\S)\\1"));
    QStringList codes;
    auto match = code.globalMatch(text);
    QString out;
    qsizetype last = 0;
    while (match.hasNext()) {
        const auto m = match.next();
        out += text.mid(last, m.capturedStart() - last);
        // The number is the span's index in codes, taken before the append, so the first span
        // leaves 0 between the two control characters.
        out += QStringLiteral("\x01%1\x01").arg(codes.size());
        codes << m.captured(1);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    out.replace(link, QStringLiteral("<a href=\"\\2\">\\1</a>"));
    out.replace(strong, QStringLiteral("<b>\\2</b>"));
    out.replace(em, QStringLiteral("<i>\\2</i>"));
    // Code text returns after the link and emphasis passes, so "`b*c*`" keeps both stars.
    for (int i = 0; i < codes.size(); ++i) {
        out.replace(QStringLiteral("\x01%1\x01").arg(i), QStringLiteral("<code>") + codes[i] + QStringLiteral("</code>"));
    }
    // Line breaks stay as written.
    out.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return out;
}

}  // namespace brenvik::viewmodels
