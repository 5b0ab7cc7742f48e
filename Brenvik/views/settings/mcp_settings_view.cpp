/*
 * Builds the MCP settings page and its recent-activity popup around one shared McpSettingsModel.
 * The switch, the segments and the token button only call the model; its changed signal runs
 * refreshControls, which writes the model's state back into the widgets. CodeBox shows its text
 * through CodeText with joiners added, but keeps the plain text for its Copy button. The popup
 * listens to the same signal and rebuilds its list for as long as it is open. The widgets must
 * exist before the constructor calls refreshControls.
 */
#include "views/settings/mcp_settings_view.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "views/common/symbol_icons.h"
#include "views/common/theme.h"
#include "views/common/truncation.h"
#include "views/settings/settings_widgets.h"

namespace brenvik::views {

using namespace settings_ui;
using Model = viewmodels::McpSettingsModel;
using Kind = viewmodels::AutomationServerStatus::Kind;

namespace {

// Joins the characters of each word, so that lines break only at spaces and a path or an
// option stays whole where it fits: a plain wrap broke the command inside its program's path,
// after a "/" or a "-".
constexpr QChar kWordJoiner(0x2060);

// At most one joiner follows each character, hence the reserve of twice the size. None goes next
// to white space, which leaves the spaces as the places to break: "ls -l" gets one between l and s
// and one between - and l, so 5 characters become 7. Empty text stays empty.
QString joinedWords(const QString& text) {
    QString shown;
    shown.reserve(text.size() * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        shown += text[i];
        if (i + 1 < text.size() && !text[i].isSpace() && !text[i + 1].isSpace()) shown += kWordJoiner;
    }
    return shown;
}

// Monospaced, selectable, as tall as its lines at its width; what is copied or dragged from it
// is the text itself, without the joiners.
class CodeText final : public QTextEdit {
public:
    // The frame, the document margin and both scroll bars are taken away so that the widget's
    // height is the document's height, and heightForWidth can return that height with nothing
    // added.
    explicit CodeText(QWidget* parent) : QTextEdit(parent) {
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        // A word wider than the box still breaks rather than being cut.
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        document()->setDocumentMargin(0);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // A new text or a new wrap width changes the document's size; the layout around the view
        // is then told to ask for the height again.
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this] { updateGeometry(); });
    }

    bool hasHeightForWidth() const override { return true; }
    // Measures a clone, because setting the width on the live document would wrap the shown text
    // anew and, through documentSizeChanged, call updateGeometry in the middle of a layout's own
    // measuring. A width of 0 or less is raised to 1, since a negative text width means no
    // wrapping at all. The height is rounded up, so 30.2 gives 31 rather than a cut line.
    int heightForWidth(int width) const override {
        std::unique_ptr<QTextDocument> copy(document()->clone());
        copy->setDefaultFont(font());
        copy->setTextWidth(std::max(1, width));
        return static_cast<int>(std::ceil(copy->size().height()));
    }
    QSize sizeHint() const override {
        const int width = fontMetrics().averageCharWidth() * 20;
        return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
    }
    QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 8, fontMetrics().height()}; }

protected:
    // Ctrl+C and a drag both take their data from here. Only plain text is put in, so no font or
    // other format goes along; the caller takes over the new object.
    QMimeData* createMimeDataFromSelection() const override {
        auto* data = new QMimeData;
        data->setText(textCursor().selection().toPlainText().remove(kWordJoiner));
        return data;
    }
};

}  // namespace

CodeBox::CodeBox(std::function<void(const QString&)> copyText, QWidget* parent) : QWidget(parent) {
    // The style sheet below selects by this name, so that the background and border fall on the
    // box alone and not on the text and button inside it.
    setObjectName(QStringLiteral("codeBox"));
    setAttribute(Qt::WA_StyledBackground);
    followAppearance(*this, [this] {
        QColor border = systemColor(SystemColor::secondaryLabel);
        // The border is written as HexArgb below because the plain name() form drops this alpha.
        border.setAlphaF(0.3);
        setStyleSheet(QStringLiteral("#codeBox { background: %1; border: 1px solid %2; border-radius: 6px; }")
                          .arg(systemColor(SystemColor::controlBackground).name(), border.name(QColor::HexArgb)));
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);
    view_ = new CodeText(this);
    QFont mono = settings_ui::font(TextStyle::caption);
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    view_->setFont(mono);
    view_->document()->setDefaultFont(mono);
    row->addWidget(view_, 1, Qt::AlignTop);
    copy_ = new QToolButton(this);
    copy_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    copy_->setToolTip(tr("Copy to the clipboard"));
    copy_->setFont(settings_ui::font(TextStyle::caption));
    row->addWidget(copy_, 0, Qt::AlignTop);
    confirmation_ = new viewmodels::CopyConfirmation(this);
    // Copies text_, the text without joiners, and not what the view holds. It is read at the
    // click, so the newest text is the one copied.
    connect(copy_, &QToolButton::clicked, this, [this, copyText] {
        if (copyText) copyText(text_);
        confirmation_->didCopy();
    });
    connect(confirmation_, &viewmodels::CopyConfirmation::changed, this, [this] { refreshControls(); });
    refreshControls();
}

void CodeBox::setText(const QString& text) {
    // The model's changed signal may bring the same text here again and again; leaving early keeps
    // the user's selection, which setPlainText would clear.
    if (text == text_) return;
    text_ = text;
    view_->setPlainText(joinedWords(text));
}
QString CodeBox::text() const { return text_; }

void CodeBox::refreshControls() {
    const bool copied = confirmation_->isCopied();
    copy_->setText(copied ? tr("Copied") : tr("Copy"));
    copy_->setIcon(symbolIcon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc")));
}

McpSettingsView::McpSettingsView(std::shared_ptr<Model> model, std::function<void(const QString&)> copyText,
                                 std::function<void(const QString&)> openURL, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    // model_ is used without a check here and in the other methods, so the caller must pass a
    // model. The labels made without a parent get one once their layout is added to the page's
    // layout.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* switchBlock = new QVBoxLayout;
    switchBlock->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    switch_ = new QCheckBox(this);
    switch_->setAccessibleName(tr("Enable MCP & Command Line"));
    // clicked comes from the user alone, while toggled would also follow setChecked in
    // refreshControls and send the model's own state back to it.
    connect(switch_, &QCheckBox::clicked, this, [this](bool on) { model_->setEnabled(on); });
    top->addWidget(switch_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(tr("Enable MCP & Command Line"), TextStyle::body));
    texts->addWidget(caption(tr("Let AI agents like Claude Code and Codex, and your own scripts, see which apps connect "
                                "where, answer approval requests, and manage your lists and connection mode. Only this "
                                "computer can connect, with an access token."),
                             this));
    top->addLayout(texts, 1);
    switchBlock->addLayout(top);
    auto* statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(22, 0, 0, 0);
    statusRow->setSpacing(6);
    statusIcon_ = new QLabel(this);
    statusRow->addWidget(statusIcon_);
    status_ = label(QString(), TextStyle::caption);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(status_, SystemColor::secondaryLabel);
    statusRow->addWidget(status_, 1);
    switchBlock->addLayout(statusRow);
    layout->addLayout(switchBlock);
    layout->addWidget(divider(this));

    auto* setupBlock = new QVBoxLayout;
    setupBlock->setSpacing(8);
    setupBlock->addWidget(label(tr("MCP Configuration"), TextStyle::headline));
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    picker_ = new QButtonGroup(this);
    // Each button's id in the group is the enum value of its set-up: the click handler casts it
    // back, and refreshControls finds the button to check by the same cast. The group is exclusive
    // by default, so checking one button clears the others.
    for (const auto setup : Model::allSetups) {
        auto* segment = new QPushButton(Model::rawValue(setup), this);
        segment->setCheckable(true);
        // Fusion's chosen face stood 1.27:1 (light) and 1.31:1 (dark) from the others.
        markAsSegment(*segment);
        picker_->addButton(segment, static_cast<int>(setup));
        segments->addWidget(segment);
    }
    segments->addStretch(1);
    connect(picker_, &QButtonGroup::idClicked, this,
            [this](int id) { model_->setConfigurationTab(static_cast<viewmodels::MCPClientSetup>(id)); });
    setupBlock->addLayout(segments);
    setup_ = new CodeBox(copyText, this);
    setup_->textView()->setAccessibleName(tr("MCP Configuration"));
    setupBlock->addWidget(setup_);
    layout->addLayout(setupBlock);
    layout->addWidget(divider(this));

    auto* cliBlock = new QVBoxLayout;
    cliBlock->setSpacing(8);
    cliBlock->addWidget(label(tr("Command Line"), TextStyle::headline));
    alias_ = new CodeBox(copyText, this);
    alias_->textView()->setAccessibleName(tr("Command Line"));
    cliBlock->addWidget(alias_);
    auto* note = new QLabel(this);
    note->setTextFormat(Qt::RichText);
    note->setText(tr("Add this alias to your shell profile, then run <code>%1 status</code>, <code>%1 pending "
                     "list</code> or <code>%1 --help</code>. Add --json for scripts.")
                      .arg(QLatin1String(Model::kAliasName)));
    note->setFont(settings_ui::font(TextStyle::caption));
    note->setWordWrap(true);
    setTextColor(note, SystemColor::secondaryLabel);
    cliBlock->addWidget(note);
    layout->addLayout(cliBlock);
    layout->addWidget(divider(this));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    activity_ = new QPushButton(this);
    activity_->setIcon(symbolIcon(QStringLiteral("list.bullet.rectangle")));
    activity_->setToolTip(tr("The calls agents and the command line made"));
    connect(activity_, &QPushButton::clicked, this, [this] { showActivity(); });
    buttons->addWidget(activity_);
    regenerate_ = new QPushButton(tr("Regenerate Access Token"), this);
    regenerate_->setToolTip(tr("Agents and scripts pick up the new token by themselves."));
    connect(regenerate_, &QPushButton::clicked, this, [this] { model_->regenerateToken(); });
    buttons->addWidget(regenerate_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* learn = new QToolButton(this);
    // A button reads a single & as the mark of its shortcut key and hides it; doubled, it is shown
    // as one &. The replacement runs after tr, so translated texts are covered too.
    learn->setText(tr("Learn more about MCP & Command Line").replace(QLatin1Char('&'), QStringLiteral("&&")) +
                   QStringLiteral(" \u2197"));
    learn->setAutoRaise(true);
    learn->setFont(settings_ui::font(TextStyle::caption));
    setTextColor(learn, SystemColor::accent);
    connect(learn, &QToolButton::clicked, this, [openURL] {
        const auto url = viewmodels::ProductPages::mcpDocumentation();
        if (openURL && !url.isEmpty()) openURL(url);
    });
    layout->addWidget(learn, 0, Qt::AlignLeft);
    layout->addStretch(1);

    connect(model_.get(), &Model::changed, this, [this] { refreshControls(); });
    refreshControls();
}

void McpSettingsView::refreshControls() {
    const QSignalBlocker blocker(switch_);
    switch_->setChecked(model_->isEnabled());
    const auto state = model_->state();
    SystemColor color = SystemColor::secondaryLabel;
    if (state.kind == Kind::running) color = SystemColor::green;
    if (state.kind == Kind::failed) color = SystemColor::orange;
    setSymbolPixmap(*statusIcon_, Model::statusSymbol(state), 12, color);
    status_->setText(Model::statusText(state));
    if (auto* b = picker_->button(static_cast<int>(model_->configurationTab()))) b->setChecked(true);
    setup_->setText(model_->currentSnippet());
    alias_->setText(model_->currentAlias());
    activity_->setText(model_->activityButtonTitle());
}

namespace {

// A call's arguments or error, at most 200 points wide and ending in an ellipsis in the room the
// line leaves it.
class CallDetail : public QLabel {
public:
    // Keeps the whole text in full_ and shows only a shortened form of it, so that more of it can
    // come back when the label grows again. The Ignored policy keeps long arguments from widening
    // the list. The text appears with the first resize or font change.
    CallDetail(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        allowTruncation(*this);
    }
    QSize sizeHint() const override {
        // Measured from full_, not from the shortened text now shown; otherwise each shortening
        // would make the label ask for less. A text 150 px wide asks for 151, one of 900 px for
        // 200.
        return {std::min(200, fontMetrics().horizontalAdvance(full_) + 1), QLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::min(200, width())));
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange) setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::min(200, width())));
    }

private:
    QString full_;
};

QWidget* noActivity(QWidget* parent) {
    auto* empty = caption(QObject::tr("Calls from agents and the command line show up here."), parent);
    empty->setAlignment(Qt::AlignCenter);
    empty->setMinimumHeight(60);
    return empty;
}

// One line per call, newest first; 20 points a line (more when a larger font needs it),
// scrolling beyond 320.
QWidget* activityList(const std::vector<viewmodels::AutomationCallRow>& rows, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // The details end in an ellipsis instead of widening the list.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    auto* lines = new QVBoxLayout(list);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    // The tallest line sets the height of all. It starts at 16, which with the spacing of 4 gives
    // 20 a call: 7 calls need 140, 16 calls fill the 320, and more than that scroll.
    int lineHeight = 16;
    for (const auto& row : rows) {
        auto* line = new QWidget(list);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(6);
        const bool failed = row.error.has_value();
        h->addWidget(symbol(failed ? QStringLiteral("xmark.circle.fill") : QStringLiteral("checkmark.circle.fill"), 10,
                            failed ? SystemColor::red : SystemColor::green, line));
        auto* time = label(Model::timeText(row.date), TextStyle::caption);
        setTextColor(time, SystemColor::secondaryLabel);
        h->addWidget(time);
        auto* caller = label(QString::fromStdString(row.caller), TextStyle::caption);
        setTextColor(caller, SystemColor::secondaryLabel);
        h->addWidget(caller);
        h->addWidget(label(QString::fromStdString(row.tool), TextStyle::caption, QFont::Medium));
        const QString detail = QString::fromStdString(failed ? *row.error : row.arguments);
        auto* last = new CallDetail(detail, line);
        last->setFont(font(TextStyle::caption));
        setTextColor(last, SystemColor::secondaryLabel);
        h->addWidget(last, 1);
        // Escaped, because a tool tip would otherwise read markup in the arguments or the error as
        // rich text.
        line->setToolTip(detail.toHtmlEscaped());
        // 16 high, or as high as its texts at a larger font.
        lineHeight = std::max(lineHeight, h->sizeHint().height());
        lines->addWidget(line);
    }
    // A second pass, since the common height is known only after the last line was measured. The
    // direct children of list are exactly the lines.
    for (auto* line : list->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) line->setFixedHeight(lineHeight);
    scroll->setWidget(list);
    scroll->setFixedHeight(std::min<int>(320, static_cast<int>(rows.size()) * (lineHeight + lines->spacing())));
    return scroll;
}

}  // namespace

QWidget* McpSettingsView::showActivity() {
    // The page owns the popup as its child, but Qt::Popup makes it a window of its own that a
    // click outside closes. Closing deletes it, so the returned pointer holds only until then.
    auto* popup = new QWidget(this, Qt::Popup);
    popup->setObjectName(QStringLiteral("activityPopover"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFixedWidth(460);
    auto* v = new QVBoxLayout(popup);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->addWidget(label(tr("Recent Activity"), TextStyle::headline));
    header->addStretch(1);
    auto* clear = new QPushButton(tr("Clear"), popup);
    header->addWidget(clear);
    v->addLayout(header);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    v->addLayout(body);
    // The list follows the calls while the popup is open; Clear empties it and leaves it open.
    const auto refresh = [this, popup, clear, body] {
        // A layout item does not own its widget, so both are deleted. The old list goes at once,
        // so that adjustSize below measures the new one alone.
        while (QLayoutItem* item = body->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const auto rows = model_->activities();
        clear->setEnabled(!rows.empty());
        body->addWidget(rows.empty() ? noActivity(popup) : activityList(rows, popup));
        popup->adjustSize();
    };
    refresh();
    // popup is the context object: when it is deleted on close the connection ends, and refresh no
    // longer runs on widgets that are gone. Each opening makes its own connection.
    connect(model_.get(), &viewmodels::McpSettingsModel::changed, popup, refresh);
    connect(clear, &QPushButton::clicked, popup, [this] { model_->clearActivities(); });
    popup->move(activity_->mapToGlobal(QPoint(0, activity_->height())));
    popup->show();
    return popup;
}

}  // namespace brenvik::views
