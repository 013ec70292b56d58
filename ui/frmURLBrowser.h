#pragma once

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

#include "ui/network/NETRESOURCE.h"

class QTreeWidgetItem;
class QThreadPool;

namespace Ui {
class frmURLBrowser;
}

namespace torvalen::core {
class AgentContext;
}

namespace torvalen::ui {

// The network browser: the network as a tree that grows as it is expanded, from which shares
// and whole servers are added to the resources with a default alert level.
//
// Tree nodes carry a key (the resource's remote name, "_ROOT" for the top node, the parent's
// key + "_FAKE" for the placeholder that makes a node expandable), a text (the short name,
// "Entire Network", "FAKE"), an image key (the lower-case type name: "server", "share", ...;
// "root" for the top node, "server" for placeholders) and a tag ("N" until the node's children
// are in the tree, then "Y"). A remote name that already stands in the tree is not shown again;
// an image key without a picture shows the "folder" picture.
//
// Nothing here waits on the network: enumerations, folder tests and size measurements run on
// worker threads (through the provider's helpers), and their answers come back as events, so
// the window and the setup window keep repainting. While a node is asked, it shows one child
// "Searching…"; a node whose listing failed (no answer within the provider's time-out, access
// denied, ...) shows one child with the reason and is asked again when it is expanded again or
// F5 is pressed on it (F5 asks any node again, the top node rebuilds the tree). A choice (OK,
// double click, Enter) started while another one runs waits for it. Closing the window drops
// the work still running; opening it again builds a new tree.
//
// Below the providers, the node "Enter a server…" asks for a server's name or address (for
// networks without the old browse service, where the providers list nothing): the server is
// added under it, listed through the provider (its shares over SMB2/3), and can be chosen like
// any other.
class frmURLBrowser : public QDialog {
    Q_OBJECT
public:
    // `ctx` (its resources, probe, setup model and network provider) must outlive the window.
    // `network`, when given, is asked instead of the environment's provider.
    frmURLBrowser(core::AgentContext& ctx, QWidget* owner = nullptr,
                  platform::NetworkProvider* network = nullptr);
    ~frmURLBrowser() override;

    // The browse button of the setup window: the browser owned by `owner` (made on first use)
    // is shown. Returns it. `network` as for the constructor.
    static frmURLBrowser* showFor(core::AgentContext& ctx, QWidget* owner,
                                  platform::NetworkProvider* network = nullptr);

    // Shows the window: builds the tree and asks the network when it is not open, else brings
    // the open window to the front as it is.
    void showBrowser();
    // Builds a new tree and asks the network for its first level, without showing the window.
    void openTree();

    // The 13 picture keys of the image list, in order.
    static const QStringList& imageKeys();
    // The picture of an image key; the "folder" picture for keys without one.
    static QIcon image(const QString& key);

    // The default alert level of a new resource: DefAlertValue in MB mode, else that percentage
    // of `totalMB` rounded to the nearest (halves to even); never negative.
    static qint32 DefaultAlertFor(bool percent, qint32 defAlertValue, qint32 totalMB);

    // Tree access by key (any case); null when no such node.
    QTreeWidgetItem* node(const QString& key) const;
    static QString keyOf(const QTreeWidgetItem* item);
    static QString tagOf(const QTreeWidgetItem* item);
    static QString imageOf(const QTreeWidgetItem* item);

    // True while a choice runs or waits, or the tree is being filled.
    bool isBusy() const;

    // Runs the choice on the selected node (what OK does, without closing).
    void AddSelectedResource();

    // Adds the server typed as `name` ("FILESRV", "\\FILESRV", an address; a share part is
    // left out) under "Enter a server…", selects and expands it, and returns its node; a server
    // already in the tree is selected there. Null for an empty name.
    QTreeWidgetItem* addServer(const QString& name);
    // Asks the node again (F5); the top node rebuilds the whole tree. While the window is busy
    // the node is asked once the work has ended.
    void refresh(QTreeWidgetItem* item);

    // The key and text of the node that asks for a server by name.
    static const QString kEnterServerKey;
    static const QString kEnterServerText;
    // The text of the child a node shows while it is asked.
    static const QString kSearchingText;
    // What "Windows Network" shows when the old browse service does not answer, and what a
    // share shows that opens neither as a folder nor as a container.
    static const QString kBrowseOffText;
    static const QString kShareClosedText;
    // The text of the child of a node whose listing failed with `error`; `timeoutMs` is the
    // provider's time-out (0: not known).
    static QString failureText(const QString& name, platform::NetError error, int timeoutMs);
    // The status child (searching or a failure) of a node, or null.
    static QTreeWidgetItem* statusChild(QTreeWidgetItem* item);

signals:
    // A choice has ended (with or without adding anything).
    void choiceFinished();
    // An expanded node's children are in the tree.
    void nodePopulated(const QString& key);

protected:
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Choice {
        QString key;
        bool closeAfter = false;
    };

    void drop();
    QTreeWidgetItem* addNode(QTreeWidgetItem* parent, NETRESOURCE* resource);
    void populate(QTreeWidgetItem* item, std::function<void()> then);
    // `reason`, when given, is shown as the node's failure instead of the error's text.
    void finishPopulate(QTreeWidgetItem* item, platform::NetError error,
                        const QString& reason = QString());
    // Runs the F5 that came while the window was busy, once it is not.
    void runPendingRefresh();
    void fetchChildren(NETRESOURCE* node, std::function<void(platform::NetError)> then);
    // Shows `text` as the node's only status child (replacing one shown before); an empty text
    // removes it.
    void setStatus(QTreeWidgetItem* item, const QString& text);
    // Removes `item` and everything below it from the tree.
    void removeSubtree(QTreeWidgetItem* item);
    void askForServer();
    void choose(const Choice& choice);
    void runChoice(const Choice& choice);
    void endChoice(const Choice& choice);
    void addServerShares(QTreeWidgetItem* server, std::function<void()> then);
    void addAdminShares(const QString& serverKey, std::function<void()> then);
    // Measures the default alert levels of `paths` side by side, then calls `then` with them in
    // the same order.
    void alertLevelsFor(const QStringList& paths, std::function<void(QList<qint32>)> then);
    void addResource(const QString& path, const QString& description, qint32 level);

    // Runs `work` on a worker thread and `done` with its result here, unless the tree has been
    // dropped meanwhile.
    template <typename R>
    void runAsync(std::function<R()> work, std::function<void(R)> done);

    platform::NetworkProvider& network() const;

    core::AgentContext& ctx_;
    platform::NetworkProvider* network_;
    std::unique_ptr<::Ui::frmURLBrowser> ui_;
    std::unique_ptr<NETRESOURCE> root_;
    std::vector<std::unique_ptr<NETRESOURCE>> typedServers_;  // the servers entered by name
    QHash<QString, QTreeWidgetItem*> nodes_;                  // by case-folded key
    QHash<QTreeWidgetItem*, QList<std::function<void()>>> populating_;
    QList<Choice> waiting_;
    bool choosing_ = false;
    bool loading_ = false;
    QString pendingRefresh_;  // the key of the node F5 asked for while busy
    // Changes whenever the tree is dropped; answers for an older tree are ignored.
    quint64 generation_ = 0;
    struct Mailbox;
    std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace torvalen::ui
