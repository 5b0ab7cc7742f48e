#pragma once
// The tray's traffic panel: current upload and download rates, the mirrored chart of the last
// 40 seconds (upload up, download down, a tooltip for the sample under the pointer) and the
// totals. It opens as a popup near the pointer.

#include <QPointer>
#include <QWidget>

#include <optional>

#include "viewmodels/network_monitor_view_model.h"

class QLabel;

namespace brenvik::views {

class NetworkActivityChart : public QWidget {
    Q_OBJECT

public:
    explicit NetworkActivityChart(viewmodels::NetworkMonitorViewModel* model, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {216, 120}; }
    std::optional<int> hoveredUploadIndex() const { return hoveredUpload_; }
    std::optional<int> hoveredDownloadIndex() const { return hoveredDownload_; }
    // What the pointer does; public so tests can move it.
    void hover(QPointF position);
    void leave();
    // The clock time of a sample, as its tooltip shows it.
    QString timeLabel(int index) const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent*) override;

private:
    QPointer<viewmodels::NetworkMonitorViewModel> model_;
    std::optional<int> hoveredUpload_, hoveredDownload_;
    QPointF uploadLocation_, downloadLocation_;
};

class TrafficPanel : public QWidget {
    Q_OBJECT

public:
    explicit TrafficPanel(viewmodels::NetworkMonitorViewModel* model, QWidget* parent = nullptr);
    // As a popup beside `globalPosition`, kept on its screen.
    void popUpAt(QPoint globalPosition);

private:
    void refresh();

    QPointer<viewmodels::NetworkMonitorViewModel> model_;
    QLabel* upload_ = nullptr;
    QLabel* download_ = nullptr;
    QLabel* totalUpload_ = nullptr;
    QLabel* totalDownload_ = nullptr;
    NetworkActivityChart* chart_ = nullptr;
};

}  // namespace brenvik::views
