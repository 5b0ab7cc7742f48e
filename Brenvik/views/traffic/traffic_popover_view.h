#pragma once
// The bandwidth popover of one traffic target: who it is, bytes sent and received in the
// chosen timeframe, the busiest slot, the chart of the period with navigation between
// periods, and the largest contributors, into which the user can drill.

#include <QPointer>
#include <QWidget>

#include <memory>

#include "viewmodels/traffic_popover_view_model.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace brenvik::views {

class TrafficBarChart;

class TrafficPopoverView : public QWidget {
    Q_OBJECT

public:
    // Owns the model. `saveTimeframe` stores each picked timeframe (the app's preference).
    TrafficPopoverView(std::unique_ptr<viewmodels::TrafficPopoverViewModel> model,
                       viewmodels::TrafficAppInfoLookup appInfo,
                       std::function<void(cg::TrafficTimeframe)> saveTimeframe = {},
                       services::TrafficMonitor* monitor = nullptr, QWidget* parent = nullptr);
    ~TrafficPopoverView() override;

    viewmodels::TrafficPopoverViewModel& model() { return *model_; }
    TrafficBarChart* chart() const { return chart_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void refreshLiveRate();
    void rebuildBreakdown();

    std::unique_ptr<viewmodels::TrafficPopoverViewModel> model_;
    viewmodels::TrafficAppInfoLookup appInfo_;
    std::function<void(cg::TrafficTimeframe)> saveTimeframe_;
    QPointer<services::TrafficMonitor> monitor_;

    QLabel* icon_ = nullptr;
    QPushButton* back_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* liveDot_ = nullptr;
    QLabel* liveSent_ = nullptr;
    QLabel* liveReceived_ = nullptr;
    std::vector<QToolButton*> segments_;
    QLabel* sentTotal_ = nullptr;
    QLabel* receivedTotal_ = nullptr;
    QLabel* statistics_ = nullptr;
    TrafficBarChart* chart_ = nullptr;
    QWidget* emptyCard_ = nullptr;
    QLabel* emptySymbol_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QToolButton* previous_ = nullptr;
    QToolButton* next_ = nullptr;
    QPushButton* now_ = nullptr;
    QLabel* periodDot_ = nullptr;
    QLabel* periodTitle_ = nullptr;
    QLabel* periodSubtitle_ = nullptr;
    QLabel* breakdownHeading_ = nullptr;
    QLabel* breakdownCaption_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QWidget* rowsHost_ = nullptr;
};

}  // namespace brenvik::views
