#pragma once
// The sheet that subscribes to blocklists: the catalogue of ready-made lists, and a page for a
// list given by its address. Each page starts afresh whenever it is shown.

#include <QAbstractListModel>
#include <QDialog>
#include <QStyledItemDelegate>

#include <memory>
#include <vector>

#include "foundation/notification_center.h"
#include "services/blocklist_manager.h"
#include "services/desktop_actions.h"
#include "viewmodels/blocklist_pages.h"

class QLabel;
class QLineEdit;
class QCheckBox;
class QListView;
class QPushButton;
class QVBoxLayout;

namespace brenvik::views {

class CatalogRowsModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit CatalogRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const viewmodels::CatalogRowPresentation& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    void setRows(std::vector<viewmodels::CatalogRowPresentation> rows);

private:
    std::vector<viewmodels::CatalogRowPresentation> rows_;
};

class CatalogRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    enum class Hit { row, website, license };
    explicit CatalogRowDelegate(QListView* view);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override;
    Hit hitTest(const viewmodels::CatalogRowPresentation& row, const QRect& rect, const QPoint& point) const;

private:
    int summaryHeight(const viewmodels::CatalogRowPresentation& row, int width) const;
    QListView* view_;
};

class BlocklistCatalogPage : public QWidget {
    Q_OBJECT

public:
    BlocklistCatalogPage(services::BlocklistManager& manager, services::DesktopActions& desktop, QWidget* parent = nullptr);
    viewmodels::BlocklistCatalogPageModel& model() { return model_; }
    QListView* list() const { return list_; }

signals:
    void showCustomURL();
    void dismiss();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    viewmodels::BlocklistCatalogPageModel model_;
    services::DesktopActions* desktop_ = nullptr;
    CatalogRowDelegate* delegate_ = nullptr;
    CatalogRowsModel rows_;
    QListView* list_;
    QPushButton* add_;
    std::vector<QWidget*> chips_;
};

class BlocklistCustomURLPage : public QWidget {
    Q_OBJECT

public:
    BlocklistCustomURLPage(services::BlocklistManager& manager, QWidget* parent = nullptr);
    viewmodels::BlocklistCustomURLPageModel& model() { return model_; }

signals:
    void back();
    void dismiss();
    // The page's height changed (status lines came or went).
    void contentChanged();

private:
    void refresh();
    void add();
    viewmodels::BlocklistCustomURLPageModel model_;
    QLineEdit* address_;
    QWidget* status_;
    QVBoxLayout* statusLayout_;
    QLineEdit* name_;
    QCheckBox* subdomains_;
    QPushButton* add_;
};

class AddBlocklistsSheet : public QDialog {
    Q_OBJECT

public:
    enum class Page { catalog, customURL };

    AddBlocklistsSheet(services::BlocklistManager& manager, services::DesktopActions& desktop,
                       const std::shared_ptr<cg::NotificationCenter>& center, QWidget* parent);
    Page page() const { return page_; }
    void showPage(Page page);
    QWidget* currentPage() const { return current_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The custom page has no fixed height: the sheet takes the page's own height.
    void fitHeight();

    services::BlocklistManager& manager_;
    services::DesktopActions& desktop_;
    Page page_ = Page::catalog;
    QWidget* current_ = nullptr;
    QVBoxLayout* layout_;
    cg::ObserverToken closeAll_;
};

}  // namespace brenvik::views
