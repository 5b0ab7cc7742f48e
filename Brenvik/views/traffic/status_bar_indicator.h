#pragma once
// The tray icon's picture, light marks on a dark plate that read on any panel: the live activity
// bars (or the rate rows), or the shield when the network status is not shown; fading to red
// while a blocked connection flashes; a warning triangle in the corner while the filter host is
// not filtering (red) or connections wait (yellow).

#include <QImage>
#include <QString>

#include <cstdint>
#include <vector>

namespace brenvik::viewmodels {
class NetworkMonitorViewModel;
}

namespace brenvik::views {

struct StatusIndicatorState {
    enum class Badge { none, waiting, notFiltering };

    bool showNetworkStatus = true;
    // 0 bars, 1 rates and bars, 2 rates; anything else as 0.
    std::int64_t displayMode = 0;
    bool showArrows = false;
    // How far the marks have turned system red after a block: 0 not at all, 1 fully.
    double highlight = 0;
    Badge badge = Badge::none;
    // Oldest first, on a scale of 0 … maxValue.
    std::vector<std::int64_t> heights;
    std::int64_t maxValue = 0;
    std::int64_t upload = 0;
    std::int64_t download = 0;

    bool operator==(const StatusIndicatorState&) const = default;
};

// The activity bars, their scale and the current rates from a bandwidth model (the live one, or
// the settings previews').
void setBandwidth(StatusIndicatorState& state, const viewmodels::NetworkMonitorViewModel& bandwidth);

// A square icon `size` pixels wide. A tray icon is square, so the rate rows of modes 1 and 2
// are drawn as two level bars (pink upload, blue download) and their texts go to the tooltip.
QImage paintStatusIndicator(const StatusIndicatorState& state, int size);

// Whether the two states paint the same picture: the rates, or bars beyond the last few, that
// the mode does not draw make no difference. The tray icon is sent again only when they differ.
bool paintsAlike(const StatusIndicatorState& a, const StatusIndicatorState& b);

}  // namespace brenvik::views
