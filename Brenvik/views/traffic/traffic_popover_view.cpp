/*
 * Builds the traffic popover for one target and keeps it in step with its view model. Buttons and
 * arrow keys only ask the model for another timeframe, period or target; the model's signals then
 * call refresh(), which writes the whole state into the widgets and rebuilds the breakdown rows.
 * The live rate takes a second path: it is read straight from the traffic monitor, on each of its
 * ticks and at each refresh(). The constructor creates every widget before it connects the
 * signals, because refresh() uses them without checking.
 */
#include "views/traffic/traffic_popover_view.h"

#include <QAbstractButton>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "viewmodels/traffic_presentation.h"
#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/common/truncation.h"
#include "views/traffic/traffic_bar_chart.h"

namespace brenvik::views {

namespace tp = viewmodels::traffic_presentation;
using cg::TrafficTimeframe;

namespace {

// Replaces the colour's own alpha rather than scaling it; the caller's colour is untouched, since
// c is a copy.
QColor alpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(a));
    return c;
}

// The label has no parent yet; the layout it is added to gives it one. Plain text format keeps
// names that contain tags from being rendered as markup.
QLabel* text(double points, QFont::Weight weight, bool secondary = false) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    label->setFont(f);
    if (secondary) {
        setPaletteColor(*label, QPalette::WindowText, SystemColor::secondaryLabel);
    }
    return label;
}

// Returns a null icon when there is no reference. Callers test isNull() and then draw a symbol, so
// a null result is an ordinary outcome here.
QIcon pictureFor(const std::optional<cg::IconReference>& icon) {
    if (!icon) return {};
    const QString value = QString::fromStdString(icon->value);
    switch (icon->kind) {
        case cg::IconReference::Kind::themeIcon: return QIcon::fromTheme(value);
        case cg::IconReference::Kind::imageFile: return QIcon(value);
        case cg::IconReference::Kind::symbol: return symbolIcon(value);
        case cg::IconReference::Kind::fileIcon: return QFileIconProvider().icon(QFileInfo(value));
        case cg::IconReference::Kind::genericApplication:
        case cg::IconReference::Kind::genericExecutable: return QIcon::fromTheme(QStringLiteral("application-x-executable"));
    }
    return {};
}

// Tries the target's own picture, then the fallback, then a plain symbol. The badge is drawn only
// over a picture, since without one the same systemImage already serves as the main symbol.
QPixmap targetIcon(const viewmodels::TrafficTarget& target, const std::optional<cg::IconReference>& fallback) {
    QPixmap out(42, 42);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QIcon picture = pictureFor(target.icon);
    if (picture.isNull()) picture = pictureFor(fallback);
    if (!picture.isNull()) {
        picture.paint(&p, QRect(2, 2, 38, 38));
        if (target.systemImage) {
            // The offset is 42 - 17 + 3 - 4 = 24, so the badge spans 24 to 41 and stays within the
            // 42 pixel pixmap. Inset by 4 on each side it leaves 9 pixels, the size of the symbol
            // inside. The outline in the window's colour sets it off from the picture.
            const QRectF badge(42 - 17 + 3 - 4, 42 - 17 + 3 - 4, 17, 17);
            p.setPen(QPen(systemColor(SystemColor::windowBackground), 1.5));
            p.setBrush(systemColor(SystemColor::accent));
            p.drawEllipse(badge);
            p.drawPixmap(badge.adjusted(4, 4, -4, -4).toRect(), symbolPixmap(*target.systemImage, 9, Qt::white));
        }
    } else {
        const QString symbol = target.systemImage.value_or(QStringLiteral("network"));
        p.drawPixmap(QRect(11, 11, 20, 20), symbolPixmap(symbol, 20, systemColor(SystemColor::secondaryLabel)));
    }
    return out;
}

// One contributor: icon, name, the sent/received split bar, total and a chevron.
class BreakdownRow : public QAbstractButton {
public:
    BreakdownRow(tp::BreakdownRow row, QWidget* parent) : QAbstractButton(parent), row_(std::move(row)) {
        setFixedHeight(26);
        setMouseTracking(true);
        setToolTip(row_.tooltip);
        setAccessibleName(row_.title);
        // Tab alone gives a row the focus. A click does not, so no highlight stays behind on a row
        // that was merely pressed.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // The highlight is not stored: paintEvent() asks underMouse(), so entering and leaving only
    // need a repaint.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor label = systemColor(SystemColor::label);
        if (underMouse() || hasFocus()) {
            p.setPen(Qt::NoPen);
            p.setBrush(alpha(label, 0.07));
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
        // From here x walks from left to right, each column adding its width and a gap of 8.
        const QRect inner = rect().adjusted(6, 4, -6, -4);
        double x = inner.left();
        const QIcon picture = pictureFor(row_.icon);
        if (!picture.isNull()) {
            picture.paint(&p, QRect(int(x), inner.center().y() - 9, 18, 18));
        } else {
            // The 12 pixel symbol is centred in the 18 pixel slot of a picture (3 + 12 + 3), so
            // titles line up whichever of the two is drawn.
            p.drawPixmap(QRect(int(x) + 3, inner.center().y() - 6, 12, 12),
                         symbolPixmap(row_.systemImage, 12, systemColor(SystemColor::secondaryLabel)));
        }
        x += 18 + 8;
        const double chevron = 9, total = 72, barWidth = 90;
        // The title takes what the fixed columns leave. In a row 444 wide, inner runs from 6 to
        // 437 and x is 32 here, so the title gets 437 - 32 - 8 - 90 - 8 - 72 - 8 - 9 = 210. The
        // bar then starts at 250, the total at 348 and the chevron at 428. A new column must be
        // subtracted here as well as added to x.
        const double titleWidth = inner.right() - x - 8 - barWidth - 8 - total - 8 - chevron;
        QFont f = font();
        f.setPointSizeF(11);
        p.setFont(f);
        p.setPen(label);
        const QFontMetricsF fm(f);
        p.drawText(QRectF(x, inner.top(), titleWidth, inner.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(row_.title, Qt::ElideMiddle, titleWidth));
        x += titleWidth + 8;
        // Split bar.
        const QRectF track(x, inner.center().y() - 3, barWidth, 6);
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(label, 0.07));
        p.drawRoundedRect(track, 3, 3);
        const auto split = tp::splitBar(row_.item.counter, row_.fraction, barWidth);
        // The clip rounds the ends of the filled part as a whole, while the seam between the two
        // colours stays straight. If splitBar() gives a length of 45 and a sentLength of 15, sent
        // fills the first 15 pixels, received the next 30, and the other 45 show the bare track.
        QPainterPath clip;
        clip.addRoundedRect(QRectF(track.left(), track.top(), split.length, 6), 3, 3);
        p.save();
        p.setClipPath(clip);
        p.fillRect(QRectF(track.left(), track.top(), split.sentLength, 6), trafficSentColor());
        p.fillRect(QRectF(track.left() + split.sentLength, track.top(), split.length - split.sentLength, 6),
                   trafficReceivedColor());
        // Lifts the clip; the total and the chevron lie outside it and would not be drawn
        // otherwise.
        p.restore();
        x += barWidth + 8;
        QFont bold = f;
        bold.setWeight(QFont::DemiBold);
        p.setFont(bold);
        p.setPen(systemColor(SystemColor::secondaryLabel));
        p.drawText(QRectF(x, inner.top(), total, inner.height()), Qt::AlignRight | Qt::AlignVCenter, row_.totalText);
        x += total + 8;
        p.drawPixmap(QRect(int(x), inner.center().y() - 4, 9, 9),
                     symbolPixmap(QStringLiteral("chevron.right"), 9, systemColor(SystemColor::tertiaryLabel)));
    }

private:
    // Stays the same for the widget's life: new figures arrive as new rows from
    // rebuildBreakdown().
    tp::BreakdownRow row_;
};

QToolButton* navigationButton(const QString& symbol, const QString& help) {
    auto* b = new QToolButton;
    b->setFixedSize(28, 28);
    b->setIcon(symbolIcon(symbol));
    b->setIconSize({13, 13});
    b->setToolTip(help);
    // The button shows only an icon, so the help text is also what a screen reader has to go by.
    b->setAccessibleName(help);
    b->setAutoRaise(true);
    return b;
}

}  // namespace

// Takes over the model. A null monitor means the shared one, and saveTimeframe may be empty, in
// which case the chosen timeframe is not saved.
TrafficPopoverView::TrafficPopoverView(std::unique_ptr<viewmodels::TrafficPopoverViewModel> model,
                                       viewmodels::TrafficAppInfoLookup appInfo,
                                       std::function<void(cg::TrafficTimeframe)> saveTimeframe,
                                       services::TrafficMonitor* monitor, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      appInfo_(std::move(appInfo)),
      saveTimeframe_(std::move(saveTimeframe)),
      monitor_(monitor ? monitor : &services::TrafficMonitor::shared()) {
    // refresh() repeats this width when it works out the room for the title; change both together.
    setFixedWidth(480);
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(14);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = new QLabel;
    icon_->setFixedSize(42, 42);
    header->addWidget(icon_);
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(2);
    back_ = new QPushButton;
    back_->setObjectName(QStringLiteral("back"));
    back_->setFlat(true);
    back_->setIcon(symbolIcon(QStringLiteral("chevron.left"), SystemColor::accent));
    back_->setIconSize({10, 10});
    // The colour becomes plain text inside the style sheet, so followAppearance() is handed the
    // code that composes it rather than a finished string.
    followAppearance(*back_, [this] {
        back_->setStyleSheet(QStringLiteral("QPushButton { border: none; text-align: left; padding: 0; color: %1; font-weight: 600; }")
                                 .arg(systemColor(SystemColor::accent).name()));
    });
    // The header keeps its height whether the back link shows or not.
    QSizePolicy keep = back_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    back_->setSizePolicy(keep);
    title_ = text(13, QFont::DemiBold);
    title_->setObjectName(QStringLiteral("title"));
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    subtitle_ = text(10, QFont::Normal, true);
    subtitle_->setObjectName(QStringLiteral("subtitle"));
    QSizePolicy keepSubtitle = subtitle_->sizePolicy();
    keepSubtitle.setRetainSizeWhenHidden(true);
    // Ignored means the text's length asks for no width, so a long subtitle cannot squeeze the
    // live rate beside it. The title gets the same policy below.
    keepSubtitle.setHorizontalPolicy(QSizePolicy::Ignored);
    subtitle_->setSizePolicy(keepSubtitle);
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleBlock->addWidget(back_);
    titleBlock->addWidget(title_);
    titleBlock->addWidget(subtitle_);
    auto* titleHost = new QWidget;
    titleHost->setLayout(titleBlock);
    titleBlock->setContentsMargins(0, 0, 0, 0);
    // Both end in an ellipsis in the middle when they do not fit.
    allowTruncation(*title_);
    allowTruncation(*subtitle_);
    title_->setMinimumHeight(title_->fontMetrics().height());
    subtitle_->setMinimumHeight(subtitle_->fontMetrics().height());
    back_->setMinimumHeight(back_->fontMetrics().height() + 2);
    // The 4 is the two gaps of 2 between the three lines.
    titleHost->setMinimumHeight(back_->minimumHeight() + title_->minimumHeight() + subtitle_->minimumHeight() + 4);
    header->addWidget(titleHost, 1);
    auto* live = new QFrame;
    live->setObjectName(QStringLiteral("liveRate"));
    live->setToolTip(QStringLiteral("Current speed, averaged over the last 3 seconds"));
    auto* liveLayout = new QHBoxLayout(live);
    liveLayout->setContentsMargins(10, 5, 10, 5);
    liveLayout->setSpacing(6);
    liveDot_ = new QLabel;
    liveDot_->setFixedSize(7, 7);
    liveSent_ = text(11, QFont::DemiBold);
    liveReceived_ = text(11, QFont::DemiBold);
    // A minimum width keeps the two rates from shifting as short texts change from tick to tick.
    liveSent_->setMinimumWidth(76);
    liveReceived_->setMinimumWidth(76);
    liveLayout->addWidget(liveDot_);
    liveLayout->addWidget(liveSent_);
    liveLayout->addWidget(liveReceived_);
    // The selector names the object because QLabel is itself a QFrame: a bare QFrame rule would
    // also give the labels inside their own background. The pointer is captured by value, since
    // the local variable is gone when the constructor returns.
    followAppearance(*live, [live] {
        live->setStyleSheet(QStringLiteral("QFrame#liveRate { background: %1; border-radius: 12px; }")
                                .arg(alpha(systemColor(SystemColor::label), 0.06).name(QColor::HexArgb)));
    });
    header->addWidget(live, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    // Timeframe picker.
    auto* picker = new QFrame;
    picker->setObjectName(QStringLiteral("picker"));
    followAppearance(*picker, [picker] {
        picker->setStyleSheet(QStringLiteral("QFrame#picker { background: %1; border-radius: 14px; }")
                                  .arg(alpha(systemColor(SystemColor::label), 0.07).name(QColor::HexArgb)));
    });
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(3, 3, 3, 3);
    pickerLayout->setSpacing(2);
    for (auto timeframe : cg::traffic_timeframe::allCases) {
        auto* segment = new QToolButton;
        segment->setText(tp::timeframeLabel(timeframe));
        segment->setToolTip(segment->text());
        segment->setCheckable(true);
        segment->setAutoRaise(true);
        segment->setObjectName(QString::fromStdString(std::string(cg::traffic_timeframe::rawValue(timeframe))));
        // A click on the segment that is already selected toggles it off, so it is checked again
        // here. The segments are in no exclusive group; refresh() unchecks the others, and calling
        // it directly covers the case where the model reports no change.
        connect(segment, &QToolButton::clicked, this, [this, timeframe] {
            model_->selectTimeframe(timeframe);
            if (saveTimeframe_) saveTimeframe_(timeframe);
            segments_[static_cast<std::size_t>(timeframe)]->setChecked(true);
            refresh();
        });
        // Segments are looked up by the numeric value of their timeframe, here and in refresh(),
        // so allCases must run in the order of those values, starting at 0.
        segments_.push_back(segment);
        pickerLayout->addWidget(segment);
    }
    layout->addWidget(picker, 0, Qt::AlignHCenter);

    // Totals.
    auto total = [&](QLabel*& value, const QString& symbol, const QColor& tint, const QString& caption) {
        auto* box = new QVBoxLayout;
        box->setSpacing(0);
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        value = text(20, QFont::DemiBold);
        auto* arrow = new QLabel;
        arrow->setPixmap(symbolPixmap(symbol, 18, tint));
        row->addWidget(value);
        row->addWidget(arrow);
        box->addLayout(row);
        auto* c = text(10, QFont::Normal, true);
        c->setText(caption);
        c->setAlignment(Qt::AlignCenter);
        box->addWidget(c);
        return box;
    };
    auto* totals = new QHBoxLayout;
    totals->setSpacing(40);
    totals->addStretch();
    totals->addLayout(total(sentTotal_, QStringLiteral("arrow.up"), trafficSentColor(), QStringLiteral("sent")));
    totals->addLayout(total(receivedTotal_, QStringLiteral("arrow.down"), trafficReceivedColor(), QStringLiteral("received")));
    totals->addStretch();
    sentTotal_->setObjectName(QStringLiteral("sentTotal"));
    receivedTotal_->setObjectName(QStringLiteral("receivedTotal"));
    auto* totalsBlock = new QVBoxLayout;
    totalsBlock->setSpacing(6);
    totalsBlock->addLayout(totals);
    statistics_ = text(9, QFont::Normal, true);
    statistics_->setObjectName(QStringLiteral("statistics"));
    statistics_->setAlignment(Qt::AlignCenter);
    totalsBlock->addWidget(statistics_);
    layout->addLayout(totalsBlock);

    // Chart with its empty-state card.
    auto* chartArea = new QWidget;
    chartArea->setFixedHeight(180);
    auto* stack = new QStackedLayout(chartArea);
    // All widgets stay visible at once and the current one lies in front. The first one added
    // becomes current, so cardHost must be added before the chart to lie over it.
    stack->setStackingMode(QStackedLayout::StackAll);
    chart_ = new TrafficBarChart;
    emptyCard_ = new QFrame;
    emptyCard_->setObjectName(QStringLiteral("emptyCard"));
    emptyCard_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* cardHost = new QWidget;
    // The host covers the whole chart area, not just the card, and would keep the pointer from the
    // chart below.
    cardHost->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* cardCenter = new QVBoxLayout(cardHost);
    cardCenter->addStretch();
    cardCenter->addWidget(emptyCard_, 0, Qt::AlignCenter);
    cardCenter->addStretch();
    auto* card = new QVBoxLayout(emptyCard_);
    card->setContentsMargins(14, 10, 14, 10);
    card->setSpacing(4);
    emptySymbol_ = new QLabel;
    emptySymbol_->setAlignment(Qt::AlignCenter);
    emptyMessage_ = text(11, QFont::Normal, true);
    emptyMessage_->setObjectName(QStringLiteral("emptyMessage"));
    card->addWidget(emptySymbol_);
    card->addWidget(emptyMessage_);
    followAppearance(*emptyCard_, [this] {
        emptyCard_->setStyleSheet(QStringLiteral("QFrame#emptyCard { background: %1; border: 0.5px solid %2; border-radius: 12px; }")
                                      .arg(systemColor(SystemColor::controlBackground).name(), alpha(systemColor(SystemColor::label), 0.12).name(QColor::HexArgb)));
    });
    stack->addWidget(cardHost);
    stack->addWidget(chart_);
    layout->addWidget(chartArea);

    // Period navigation.
    auto* nav = new QHBoxLayout;
    nav->setSpacing(10);
    previous_ = navigationButton(QStringLiteral("chevron.left"), QStringLiteral("Previous"));
    previous_->setObjectName(QStringLiteral("previous"));
    next_ = navigationButton(QStringLiteral("chevron.right"), QStringLiteral("Next"));
    next_->setObjectName(QStringLiteral("next"));
    now_ = new QPushButton(QStringLiteral("Now"));
    now_->setObjectName(QStringLiteral("now"));
    now_->setToolTip(QStringLiteral("Jump to the current period"));
    auto* periodBlock = new QVBoxLayout;
    periodBlock->setSpacing(1);
    auto* periodRow = new QHBoxLayout;
    periodRow->setSpacing(6);
    periodDot_ = new QLabel;
    periodDot_->setFixedSize(7, 7);
    periodTitle_ = text(13, QFont::DemiBold);
    periodTitle_->setObjectName(QStringLiteral("periodTitle"));
    periodRow->addStretch();
    periodRow->addWidget(periodDot_);
    periodRow->addWidget(periodTitle_);
    periodRow->addStretch();
    periodSubtitle_ = text(10, QFont::Normal, true);
    periodSubtitle_->setAlignment(Qt::AlignCenter);
    periodBlock->addLayout(periodRow);
    periodBlock->addWidget(periodSubtitle_);
    nav->addWidget(previous_);
    nav->addStretch();
    nav->addLayout(periodBlock);
    nav->addStretch();
    nav->addWidget(now_);
    nav->addWidget(next_);
    layout->addLayout(nav);
    // These handlers change only the model. The view follows through the signals connected further
    // down, so no refresh() is needed here.
    connect(previous_, &QToolButton::clicked, this, [this] { model_->showPreviousPeriod(); });
    connect(next_, &QToolButton::clicked, this, [this] { model_->showNextPeriod(); });
    connect(now_, &QPushButton::clicked, this, [this] { model_->showCurrentPeriod(); });
    connect(back_, &QPushButton::clicked, this, [this] { model_->drillUp(); });

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    followAppearance(*divider, [divider] {
        divider->setStyleSheet(QStringLiteral("color: %1;").arg(alpha(systemColor(SystemColor::label), 0.12).name(QColor::HexArgb)));
    });
    layout->addWidget(divider);

    // Breakdown.
    auto* breakdown = new QVBoxLayout;
    breakdown->setSpacing(4);
    auto* heading = new QHBoxLayout;
    breakdownHeading_ = text(11, QFont::DemiBold);
    breakdownHeading_->setObjectName(QStringLiteral("breakdownHeading"));
    breakdownCaption_ = text(10, QFont::Normal, true);
    heading->addWidget(breakdownHeading_);
    heading->addStretch();
    heading->addWidget(breakdownCaption_);
    breakdown->addLayout(heading);
    rowsHost_ = new QWidget;
    // Room for six rows of 26 and the five gaps of 2 between them: 156 + 10 = 166. The fixed
    // height keeps the popover's size the same when there are fewer rows or only a message.
    rowsHost_->setFixedHeight(166);
    rows_ = new QVBoxLayout(rowsHost_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(2);
    rows_->setAlignment(Qt::AlignTop);
    breakdown->addWidget(rowsHost_);
    layout->addLayout(breakdown);

    using Model = viewmodels::TrafficPopoverViewModel;
    // One change may raise several of these signals and so refresh several times. That works
    // because refresh() sets each widget from the model's present state and adds nothing to what
    // was there before.
    for (auto signal : {&Model::drillDownPathChanged, &Model::timeframeChanged, &Model::periodChanged,
                        &Model::countersChanged, &Model::breakdownChanged, &Model::isLoadingChanged}) {
        connect(model_.get(), signal, this, &TrafficPopoverView::refresh);
    }
    if (monitor_) {
        // The live rate is refreshed separately because it comes from the monitor, and the model
        // may have nothing to report. With this view as the context object, the connection ends
        // with the view although the monitor lives on.
        connect(monitor_, &services::TrafficMonitor::tickChanged, this, [this] {
            model_->refresh();
            refreshLiveRate();
        });
    }
    // Fills the widgets before the first show, so the size measured for placing the popover
    // already reflects real texts.
    refresh();
}

TrafficPopoverView::~TrafficPopoverView() = default;

// Loads anew at each show, so a view that was built earlier does not open with the figures of that
// time.
void TrafficPopoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->reload();
}

void TrafficPopoverView::keyPressEvent(QKeyEvent* event) {
    // Both arrows are consumed whatever the model does with them.
    if (event->key() == Qt::Key_Left) {
        model_->showPreviousPeriod();
        return;
    }
    if (event->key() == Qt::Key_Right) {
        model_->showNextPeriod();
        return;
    }
    // The base class must get the remaining keys: for a popup it is what closes the window on
    // Escape.
    QWidget::keyPressEvent(event);
}

void TrafficPopoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A translucent veil, about 42% black (107 of 255) in the dark appearance and about 50% white
    // (128 of 255) in the light one.
    p.fillRect(rect(), isDarkAppearance() ? QColor(0, 0, 0, 107) : QColor(255, 255, 255, 128));
}

// Shows the rate of the target now on view, so after drilling down it covers that target alone.
// Each direction is coloured by itself: with nothing sent and something received, the up arrow is
// grey, the down arrow coloured and the dot green.
void TrafficPopoverView::refreshLiveRate() {
    if (!monitor_) return;
    const auto [sent, received] = monitor_->averageRate(model_->currentTarget().scope, 3);
    const bool active = sent > 0 || received > 0;
    QPixmap dot(7, 7);
    dot.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is handed to the label; a pixmap should not
        // be used while it is being painted on.
        QPainter p(&dot);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(active ? systemColor(SystemColor::green) : alpha(systemColor(SystemColor::secondaryLabel), 0.5));
        p.drawEllipse(QRectF(0, 0, 7, 7));
    }
    liveDot_->setPixmap(dot);
    liveDot_->setAccessibleName(active ? QStringLiteral("Traffic flowing") : QStringLiteral("Idle"));
    // The rate colours are the same in both appearances; the idle grey follows it.
    auto paint = [](QLabel* label, const QString& text, std::optional<QColor> color) {
        label->setText(text);
        followAppearance(
            *label,
            [label, color] {
                QPalette p = label->palette();
                p.setColor(QPalette::WindowText, color.value_or(systemColor(SystemColor::secondaryLabel)));
                label->setPalette(p);
            },
            QStringLiteral("rate"));
    };
    paint(liveSent_, QStringLiteral("\u2191 ") + tp::rateText(static_cast<double>(sent)),
          sent > 0 ? std::optional(trafficSentColor()) : std::nullopt);
    paint(liveReceived_, QStringLiteral("\u2193 ") + tp::rateText(static_cast<double>(received)),
          received > 0 ? std::optional(trafficReceivedColor()) : std::nullopt);
}

// Writes the model's whole state into the widgets without changing the model, so it may be called
// at any time and repeated.
void TrafficPopoverView::refresh() {
    const auto& m = *model_;
    const auto& target = m.currentTarget();
    // A drilled-down target without a picture of its own borrows the root target's, with its own
    // symbol as the badge.
    icon_->setPixmap(targetIcon(target, m.rootTarget().icon));
    const auto parent = m.parentTarget();
    back_->setVisible(parent.has_value());
    if (parent) {
        back_->setText(parent->title);
        // A tooltip decides by itself whether its text is markup; escaping makes a name that
        // contains tags appear as written.
        back_->setToolTip((QStringLiteral("Back to ") + parent->title).toHtmlEscaped());
    }
    // Long names are cut in the middle to the room left beside the live rate.
    const int room = std::max(60, 480 - 36 - 42 - 12 - 8 - liveSent_->parentWidget()->sizeHint().width());
    title_->setText(title_->fontMetrics().elidedText(target.title, Qt::ElideMiddle, room));
    title_->setToolTip(target.title.toHtmlEscaped());
    subtitle_->setText(subtitle_->fontMetrics().elidedText(target.subtitle.value_or(QString()), Qt::ElideMiddle, room));
    subtitle_->setVisible(target.subtitle.has_value());
    refreshLiveRate();

    // Position i stands for the timeframe with that numeric value. Unchecking the rest by hand is
    // what makes the choice exclusive.
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const bool selected = static_cast<int>(i) == static_cast<int>(m.timeframe());
        segments_[i]->setChecked(selected);
        QFont f = segments_[i]->font();
        f.setPointSizeF(11);
        f.setWeight(selected ? QFont::DemiBold : QFont::Medium);
        segments_[i]->setFont(f);
    }

    const auto total = m.totalCounter();
    sentTotal_->setText(tp::bytesText(total.bytesOut));
    receivedTotal_->setText(tp::bytesText(total.bytesIn));
    const QString statistics = tp::statisticsText(m);
    // A single space still has a line's height, so the parts below do not move when there are no
    // statistics.
    statistics_->setText(statistics.isEmpty() ? QStringLiteral(" ") : statistics);

    // The chart gets a pointer to the model's formatter and a callback into the model, so both
    // rely on model_ staying alive and not being replaced.
    chart_->setData(m.counters(), m.period(), m.axisMarks(), &m.formatter(),
                    [this](long long i) { return model_->rate(i); });
    const auto empty = tp::emptyState(m.timeframe());
    setSymbolPixmap(*emptySymbol_, empty.symbol, 20, SystemColor::secondaryLabel);
    emptyMessage_->setText(empty.message);
    // While loading, a zero total may only mean that the figures have not arrived, so the card
    // waits until loading ends.
    emptyCard_->setVisible(total.isZero() && !m.isLoading());

    const bool live = m.timeframe() == TrafficTimeframe::fiveMinutes;
    previous_->setEnabled(m.canShowPreviousPeriod());
    next_->setEnabled(m.canShowNextPeriod());
    now_->setVisible(!m.isShowingCurrentPeriod());
    periodDot_->setVisible(live);
    if (live) {
        QPixmap dot(7, 7);
        dot.fill(Qt::transparent);
        QPainter p(&dot);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // Judges the whole period, unlike the dot in the header, which looks at the last 3
        // seconds: with traffic a minute ago and none since, this one is green and the other grey.
        p.setBrush(!total.isZero() ? systemColor(SystemColor::green) : alpha(systemColor(SystemColor::secondaryLabel), 0.5));
        p.drawEllipse(QRectF(0, 0, 7, 7));
        // The painter shares this scope with setPixmap(), so it has to be ended by hand first.
        p.end();
        periodDot_->setPixmap(dot);
    }
    periodTitle_->setText(QString::fromStdString(m.formatter().title(m.period(), m.now())));
    periodSubtitle_->setText(QString::fromStdString(m.formatter().subtitle(m.period())));

    breakdownHeading_->setText(tp::breakdownHeading(target.scope));
    breakdownCaption_->setText(tp::breakdownCaption(m));
    rebuildBreakdown();
}

// Replaces all rows rather than updating them, since the number and kind of contributors can
// differ at each refresh.
void TrafficPopoverView::rebuildBreakdown() {
    // Later: a row's own click may be what brought us here.
    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) {
            // Deletion waits for the event loop, so the old row is hidden and detached now; it
            // neither shows beside the new rows nor remains a child of the host.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt() hands over the layout item, and deleting that does not delete the widget it
        // held.
        delete item;
    }
    const auto& m = *model_;
    const bool destination = std::holds_alternative<cg::TrafficScope::Destination>(m.currentTarget().scope.value());
    auto message = [this](const QString& text) {
        auto* label = new QLabel(text);
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("breakdownMessage"));
        label->setMinimumHeight(26);
        label->setContentsMargins(6, 0, 6, 0);
        setPaletteColor(*label, QPalette::WindowText, SystemColor::secondaryLabel);
        rows_->addWidget(label);
    };
    // Tested before the empty list, so a destination gets its own explanation and not "Nothing
    // yet".
    if (destination) return message(QStringLiteral("A single destination has nothing to break down."));
    if (m.breakdown().empty()) return message(QStringLiteral("Nothing yet"));
    for (auto& row : tp::breakdownRows(m.breakdown(), appInfo_)) {
        // Copied before the row is moved into the button, which would leave nothing reliable to
        // copy. The click handler keeps its own copy.
        const auto item = row.item;
        auto* button = new BreakdownRow(std::move(row), rowsHost_);
        // The target is worked out at the click from the model's current one. Drilling down makes
        // the model signal, which leads back to rebuildBreakdown() while this button is still
        // handling its click.
        connect(button, &QAbstractButton::clicked, this, [this, item] {
            model_->drillDown(tp::drillDownTarget(item, model_->currentTarget(), appInfo_));
        });
        rows_->addWidget(button);
    }
}

}  // namespace brenvik::views
