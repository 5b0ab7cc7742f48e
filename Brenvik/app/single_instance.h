#pragma once
// One app per desktop user. The first start listens on a local socket in the user's runtime
// folder; a later start hands its arguments to the first over that socket and exits.

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace brenvik::app {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Role {
        // This process is the app.
        primary,
        // Another instance runs and has the arguments.
        handedOver,
        // Neither: the socket folder is unusable and no other instance answers.
        failed,
    };

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Hands the arguments to a running instance, or becomes the one that listens.
    Role claim(const QStringList& arguments, int timeoutMs = 5000);
    const QString& socketPath() const { return socketPath_; }

    // $XDG_RUNTIME_DIR/com.corvane.CorvaneGuard.instance, else in the user's cache folder.
    static QString defaultSocketPath();

signals:
    // A later start's arguments (its program name first).
    void argumentsReceived(const QStringList& arguments);

private:
    bool handOver(const QStringList& arguments, int timeoutMs);
    bool listen();
    void accept();

    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

}  // namespace brenvik::app
