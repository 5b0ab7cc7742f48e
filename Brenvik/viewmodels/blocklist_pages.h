#pragma once
// The two pages of the add-blocklists sheet: the catalogue of ready-made lists, and a list
// added by its address, checked while the user types (a pause, then the address normalised,
// compared with the subscribed lists and probed).

#include <QObject>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blocklist/blocklist_catalog.h"
#include "platform/dispatch.h"
#include "services/blocklist_downloader.h"
#include "services/blocklist_manager.h"
#include "viewmodels/blocklist_presentation.h"

namespace brenvik::viewmodels {

class BlocklistCatalogPageModel : public QObject {
    Q_OBJECT

public:
    explicit BlocklistCatalogPageModel(services::BlocklistManager& manager,
                                       std::vector<cg::BlocklistCatalogEntry> entries = cg::BlocklistCatalog::entries(),
                                       QObject* parent = nullptr);

    // The categories some entry carries, in their declared order.
    std::vector<cg::BlocklistCategory> visibleCategories() const;
    const std::optional<cg::BlocklistCategory>& category() const { return category_; }
    void setCategory(std::optional<cg::BlocklistCategory> category);

    std::vector<CatalogRowPresentation> rows() const;
    const std::set<std::string>& selection() const { return selection_; }
    void toggle(const std::string& id);

    std::string addButtonTitle() const;
    bool isAddEnabled() const { return !selection_.empty(); }
    // Subscribes to the selected lists in catalogue order, hidden ones included; false, nothing
    // done, when the settings file did not take them.
    bool add();

signals:
    void changed();

private:
    std::optional<cg::BlocklistCatalogEntry> entry(const std::string& id) const;

    services::BlocklistManager& manager_;
    std::vector<cg::BlocklistCatalogEntry> entries_;
    std::optional<cg::BlocklistCategory> category_;
    std::set<std::string> selection_;
};

class BlocklistCustomURLPageModel : public QObject {
    Q_OBJECT

public:
    struct CheckState {
        enum class Kind { idle, checking, valid, invalid };
        Kind kind = Kind::idle;
        std::optional<services::BlocklistURLCheck> check;  // valid
        std::string message;                               // invalid
        bool operator==(const CheckState&) const = default;
    };

    static constexpr cg::platform::Duration checkDelay = std::chrono::milliseconds(600);
    static constexpr const char* duplicateMessage = "This list is already in your Block List.";

    explicit BlocklistCustomURLPageModel(services::BlocklistManager& manager, QObject* parent = nullptr);
    ~BlocklistCustomURLPageModel() override;

    const std::string& urlText() const { return urlText_; }
    // Restarts the check for the new text.
    void setURLText(const std::string& text);
    const std::string& name() const { return name_; }
    void setName(const std::string& name);
    bool matchSubdomains() const { return matchSubdomains_; }
    void setMatchSubdomains(bool on);
    bool subdomainsWereSuggested() const { return subdomainsWereSuggested_; }
    const CheckState& state() const { return state_; }

    bool isAddEnabled() const { return state_.kind == CheckState::Kind::valid; }
    // "Hosts file · 1,234 entries · 20 KB" for a valid check.
    std::string summary() const;
    // "From <address>" when the probed address differs from what was typed.
    std::optional<std::string> fromLine() const;
    // Subscribes the probed list; false (nothing done) unless the check is valid and the settings
    // file took the list.
    bool add();

signals:
    void changed();

private:
    struct Run;
    void startCheck();
    void probe(const std::shared_ptr<Run>& run);

    services::BlocklistManager& manager_;
    std::string urlText_;
    std::string name_;
    std::string suggestedName_;
    bool matchSubdomains_ = false;
    bool subdomainsWereSuggested_ = false;
    CheckState state_;
    std::shared_ptr<Run> run_;
};

}  // namespace brenvik::viewmodels
