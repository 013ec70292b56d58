/*
 * A non-modal browser over the network: a tree of resources that a NetworkProvider lists lazily
 * through NETRESOURCE. Listings and free-space probes run on a shared thread pool, and their
 * results come back to the GUI thread. Choosing a node adds entries to the resource table: a share
 * on its own, or a server with all its shares and its A$ to Z$ admin shares. Default alert levels
 * come from total size when percent alerts are set. A generation counter, bumped by drop(), and a
 * mailbox cleared by the destructor make late results for a closed or rebuilt tree land nowhere.
 * Choices run one at a time, and F5 waits until nothing is busy.
 */
#include "ui/frmURLBrowser.h"

#include <QHideEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QThreadPool>
#include <QTreeWidget>
#include <cmath>
#include <mutex>

#include "core/AgentContext.h"
#include "core/Convert.h"
#include "platform/SmbNetwork.h"
#include "ui/DesignStyle.h"
#include "ui/FormUnits.h"
#include "ui_frmURLBrowser.h"

// Q_INIT_RESOURCE has to be used outside any namespace, so it is wrapped here for the constructor
// and image() to call.
static void initNetworkImages() {
    Q_INIT_RESOURCE(network);
}

namespace torvalen::ui {

namespace {

// Each tree item keeps its key (a remote name or one of the special keys), a tag and an image key.
// Tag "N" means the node is still to be listed or its listing failed; "Y" means it is done. Items
// made by addNode also keep a pointer to their NETRESOURCE. The roles start at Qt::UserRole so
// that they never clash with Qt's own roles.
enum Role {
    KeyRole = Qt::UserRole,
    TagRole,
    ImageRole,
    ResourceRole,
    StatusRole,  // true for the child that says "Searching…" or why a listing failed
};

// kRootKey marks "Entire Network". A "FAKE" placeholder child is filed under its parent's key plus
// kFakeSuffix, so that the tree shows an expander before any children are known.
const QString kRootKey = QStringLiteral("_ROOT");
const QString kFakeSuffix = QStringLiteral("_FAKE");

// Worker threads of every browser: enough for a whole A$ to Z$ scan at once (the SMB helper pool
// bounds how many requests really run side by side). Never destroyed: a worker may still wait on
// a server when the program ends.
QThreadPool* workers() {
    // A function-local static is initialised once, even when several threads reach it first. Idle
    // threads end after 30 s.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(26);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

// nodes_ is indexed by the case-folded key, so "\\SRV" and "\\srv" name one node.
QString folded(const QString& key) {
    return key.toCaseFolded();
}

// The pointer is not owned by the item. Items without this role (the root, "Enter a server…",
// placeholders and status notes) give null, because an invalid QVariant converts to a null void*.
NETRESOURCE* resourceOf(const QTreeWidgetItem* item) {
    return item ? static_cast<NETRESOURCE*>(item->data(0, ResourceRole).value<void*>()) : nullptr;
}

// Listings that fail for a reason the user should see; a share that is no container simply
// has no children.
bool reportable(platform::NetError error) {
    return error != platform::NetError::None && error != platform::NetError::NotContainer;
}

}  // namespace

const QString frmURLBrowser::kEnterServerKey = QStringLiteral("_SERVER");
const QString frmURLBrowser::kEnterServerText = QStringLiteral("Enter a server\u2026");
const QString frmURLBrowser::kSearchingText = QStringLiteral("Searching\u2026");
const QString frmURLBrowser::kBrowseOffText = QStringLiteral(
    "SMB1 browsing is off on this network: use \"Enter a server\u2026\" or the local network "
    "(DNS-SD)");
const QString frmURLBrowser::kShareClosedText =
    QStringLiteral("cannot be opened: no access for this account, or no longer shared");

// Example: TimedOut for "srv" with 2500 ms gives "no answer from srv within 2.5 s". A timeout of
// zero or less leaves the duration out. Any error without a case of its own falls back to "could
// not be listed".
QString frmURLBrowser::failureText(const QString& name, platform::NetError error, int timeoutMs) {
    using platform::NetError;
    switch (error) {
        case NetError::TimedOut:
            if (timeoutMs <= 0) return QStringLiteral("no answer from %1").arg(name);
            return QStringLiteral("no answer from %1 within %2 s")
                .arg(name, QString::number(timeoutMs / 1000.0));
        case NetError::AccessDenied:
            return QStringLiteral("access denied");
        case NetError::NotFound:
            return QStringLiteral("%1 was not found").arg(name);
        case NetError::Unreachable:
            return QStringLiteral("%1 cannot be reached").arg(name);
        case NetError::NoService:
            return QStringLiteral("the DNS-SD service (avahi-daemon) is not running");
        case NetError::NoSuchName:
            return QStringLiteral("no server is named %1").arg(name);
        default:
            return QStringLiteral("%1 could not be listed").arg(name);
    }
}

// setStatus reuses this child, so a node has at most one status note. A null item, or one without
// a note, gives null.
QTreeWidgetItem* frmURLBrowser::statusChild(QTreeWidgetItem* item) {
    for (int i = 0; item && i < item->childCount(); ++i) {
        if (item->child(i)->data(0, StatusRole).toBool()) return item->child(i);
    }
    return nullptr;
}

// The mutex makes a worker's check of `receiver` and its post one step, measured against the
// destructor clearing it.
struct frmURLBrowser::Mailbox {
    std::mutex mutex;
    QObject* receiver = nullptr;  // null once the window is gone
};

// A tool window that shows only a title and a close button.
frmURLBrowser::frmURLBrowser(core::AgentContext& ctx, QWidget* owner,
                             platform::NetworkProvider* network)
    : QDialog(owner,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ctx_(ctx),
      network_(network),
      ui_(std::make_unique<::Ui::frmURLBrowser>()),
      mailbox_(std::make_shared<Mailbox>()) {
    initNetworkImages();
    ui_->setupUi(this);
    // Set only once the form exists. Workers post results only while this is non-null.
    mailbox_->receiver = this;
    setModal(false);
    // 4800 x 5145 twips; the tree in Arial 8.25, shown in Liberation Sans (Arial's metrics).
    setFixedSize(320, 343);
    setFont(defaultFormFont());
    ui_->tvwNetwork->setFont(designFont(QStringLiteral("Arial"), 8.25));
    applyDesignStyle(this);
    // Only "N" nodes are listed when expanded; "Y" nodes just open, showing what they already
    // hold.
    connect(ui_->tvwNetwork, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (tagOf(item) == QLatin1String("N")) populate(item, {});
    });
    connect(ui_->tvwNetwork, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*, int) {
        const QString key = keyOf(ui_->tvwNetwork->currentItem());
        if (key == kEnterServerKey) {
            // The tree toggles the node after this signal: the server is asked for afterwards,
            // so that the node shows the server just entered.
            QMetaObject::invokeMethod(
                this, [this] { askForServer(); }, Qt::QueuedConnection);
            return;
        }
        // A double click adds the node and keeps the window open; OK (below) does the same and
        // then closes it.
        choose({key, false});
    });
    connect(ui_->cmdOK, &QPushButton::clicked, this, [this] {
        choose({keyOf(ui_->tvwNetwork->currentItem()), true});
    });
    // Lets eventFilter take F5 and Enter on the tree before the tree handles them.
    ui_->tvwNetwork->installEventFilter(this);
}

// Workers that finish after this point drop their results. The Mailbox itself lives on through the
// shared_ptr copies that the workers hold.
frmURLBrowser::~frmURLBrowser() {
    std::lock_guard l(mailbox_->mutex);
    mailbox_->receiver = nullptr;
}

// `work` runs on the pool, so it must capture only copies, never tree items. `done` is queued to
// the receiver on the GUI thread. The generation is captured at start, so a drop() in between
// (window closed or tree rebuilt) means `done` never runs and never touches items that are gone.
template <typename R>
void frmURLBrowser::runAsync(std::function<R()> work, std::function<void(R)> done) {
    const quint64 generation = generation_;
    std::shared_ptr<Mailbox> box = mailbox_;
    workers()->start([this, box, generation, work = std::move(work), done = std::move(done)] {
        R result = work();
        std::lock_guard l(box->mutex);
        if (!box->receiver) return;
        QMetaObject::invokeMethod(
            box->receiver,
            [this, generation, done, result = std::move(result)] {
                if (generation == generation_) done(result);
            },
            Qt::QueuedConnection);
    });
}

// The icon names that have an SVG under :/torvalen/network/.
const QStringList& frmURLBrowser::imageKeys() {
    static const QStringList keys = {"directory", "root",   "group",  "ndscontainer", "network",
                                     "server",    "tree",   "domain", "share",        "adminshare",
                                     "printer",   "folder", "file"};
    return keys;
}

// Icons are loaded once and cached by key. Any key not in imageKeys, such as an unexpected type
// name, shows the "folder" icon.
QIcon frmURLBrowser::image(const QString& key) {
    initNetworkImages();
    static QHash<QString, QIcon> icons;
    const QString k = imageKeys().contains(key) ? key : QStringLiteral("folder");
    auto it = icons.find(k);
    if (it == icons.end())
        it = icons.insert(k, QIcon(QStringLiteral(":/torvalen/network/%1.svg").arg(k)));
    return *it;
}

// Static and free of member state, so worker lambdas can call it.
qint32 frmURLBrowser::DefaultAlertFor(bool percent, qint32 defAlertValue, qint32 totalMB) {
    return core::Configuration::defaultAlertFor(percent, defAlertValue, totalMB);
}

QString frmURLBrowser::keyOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, KeyRole).toString() : QString();
}

QString frmURLBrowser::tagOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, TagRole).toString() : QString();
}

QString frmURLBrowser::imageOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, ImageRole).toString() : QString();
}

// Gives null when no node has this key, in any letter case.
QTreeWidgetItem* frmURLBrowser::node(const QString& key) const {
    return nodes_.value(folded(key), nullptr);
}

// True while a choice runs or waits, the root is loading, or any node is being listed. Refresh
// waits on it.
bool frmURLBrowser::isBusy() const {
    return choosing_ || !waiting_.isEmpty() || loading_ || !populating_.isEmpty();
}

// The provider passed to the constructor wins; otherwise the context's provider is used.
platform::NetworkProvider& frmURLBrowser::network() const {
    return network_ ? *network_ : ctx_.env.network();
}

// A browser that is already a direct child of `owner` is reused, so each owner has one. A new one
// belongs to `owner` as its QObject child. Without an owner, a new browser is made on every call.
frmURLBrowser* frmURLBrowser::showFor(core::AgentContext& ctx, QWidget* owner,
                                      platform::NetworkProvider* network) {
    auto* browser =
        owner ? owner->findChild<frmURLBrowser*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!browser) browser = new frmURLBrowser(ctx, owner, network);
    browser->showBrowser();
    return browser;
}

// A visible window is only brought to the front and keeps its tree. Otherwise the tree is rebuilt
// and the window is centred on its owner.
void frmURLBrowser::showBrowser() {
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    openTree();
    if (QWidget* owner = parentWidget()) {
        QRect frame = rect();
        frame.moveCenter(owner->frameGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

// generation_ goes up first, so every pending result and queued continuation ignores itself. The
// tree items are cleared before root_ and typedServers_, the resources their pointers refer to.
void frmURLBrowser::drop() {
    ++generation_;
    waiting_.clear();
    choosing_ = false;
    loading_ = false;
    populating_.clear();
    nodes_.clear();
    ui_->tvwNetwork->clear();
    root_.reset();
    typedServers_.clear();
}

// Rebuilds the tree from a fresh root NETRESOURCE and shows "Searching…" under "Entire Network".
// loading_ keeps isBusy() true until the root listing has answered.
void frmURLBrowser::openTree() {
    drop();
    ui_->Label2->setText(QString());
    root_ = std::make_unique<NETRESOURCE>(network());
    auto* top = new QTreeWidgetItem(ui_->tvwNetwork);
    top->setText(0, QStringLiteral("Entire Network"));
    top->setIcon(0, image(QStringLiteral("root")));
    top->setData(0, KeyRole, kRootKey);
    top->setData(0, ImageRole, QStringLiteral("root"));
    top->setData(0, TagRole, QStringLiteral("Y"));
    nodes_.insert(folded(kRootKey), top);
    loading_ = true;
    setStatus(top, kSearchingText);
    top->setExpanded(true);
    NETRESOURCE* root = root_.get();
    fetchChildren(root, [this, root, top](platform::NetError error) {
        setStatus(top, QString());
        for (NETRESOURCE* r : root->loadedChildren()) {
            // addNode gives null for duplicates, so only new nodes are scrolled to.
            if (QTreeWidgetItem* item = addNode(top, r)) ui_->tvwNetwork->scrollToItem(item);
        }
        // Servers by name, for networks whose providers list nothing.
        auto* enter = new QTreeWidgetItem(top);
        enter->setText(0, kEnterServerText);
        enter->setIcon(0, image(QStringLiteral("server")));
        enter->setData(0, KeyRole, kEnterServerKey);
        enter->setData(0, ImageRole, QStringLiteral("server"));
        enter->setData(0, TagRole, QStringLiteral("Y"));
        nodes_.insert(folded(kEnterServerKey), enter);
        // The root's own timeout gives the figure in a "no answer" note.
        if (reportable(error))
            setStatus(top, failureText(top->text(0), error, root->provider().timeoutMs()));
        top->setExpanded(true);
        loading_ = false;
    });
}

// Empty text removes the note; deleting a QTreeWidgetItem takes it out of its parent, and deleting
// null does nothing. Any other text creates the note or replaces its text.
void frmURLBrowser::setStatus(QTreeWidgetItem* item, const QString& text) {
    QTreeWidgetItem* status = statusChild(item);
    if (text.isEmpty()) {
        delete status;
        return;
    }
    if (!status) {
        status = new QTreeWidgetItem;
        status->setData(0, StatusRole, true);
        // Only enabled, not selectable.
        status->setFlags(Qt::ItemIsEnabled);
        // Told apart from the resources: a note, not a node to choose.
        status->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        item->addChild(status);
    }
    status->setText(0, text);
}

// Goes depth first, so the entries of children and placeholders leave nodes_ too. An entry is
// removed only when it points at this very item.
void frmURLBrowser::removeSubtree(QTreeWidgetItem* item) {
    while (item->childCount() > 0)
        removeSubtree(item->child(0));
    const QString key = keyOf(item);
    if (!key.isEmpty() && nodes_.value(folded(key)) == item) nodes_.remove(folded(key));
    delete item;
}

// Returns null for an empty key or a key already used, either as a node or as a placeholder's key.
// The new node is tagged "N" so that it is listed on first expand.
QTreeWidgetItem* frmURLBrowser::addNode(QTreeWidgetItem* parent, NETRESOURCE* resource) {
    const QString key = resource->RemoteName();
    // Keys are unique in the whole tree: a resource that already stands elsewhere is shown once.
    if (key.isEmpty() || nodes_.contains(folded(key)) || nodes_.contains(folded(key + kFakeSuffix)))
        return nullptr;
    // For example, a type name "Share" gives the image key "share", which populate checks.
    const QString imageKey = resource->ResourceTypeName().toLower();
    auto* item = new QTreeWidgetItem(parent);
    item->setText(0, resource->ShortName());
    item->setIcon(0, image(imageKey));
    item->setData(0, KeyRole, key);
    item->setData(0, ImageRole, imageKey);
    item->setData(0, TagRole, QStringLiteral("N"));
    item->setData(0, ResourceRole, QVariant::fromValue(static_cast<void*>(resource)));
    // The name a server announced itself by, a share's remark.
    if (!resource->record().comment.isEmpty()) item->setToolTip(0, resource->record().comment);
    nodes_.insert(folded(key), item);
    auto* fake = new QTreeWidgetItem(item);
    fake->setText(0, QStringLiteral("FAKE"));
    fake->setIcon(0, image(QStringLiteral("server")));
    fake->setData(0, KeyRole, key + kFakeSuffix);
    fake->setData(0, ImageRole, QStringLiteral("server"));
    nodes_.insert(folded(key + kFakeSuffix), fake);
    return item;
}

// Children already loaded answer at once, with None. Otherwise the listing runs on a worker from
// copies of the provider pointer and the record. The listing is adopted on the GUI thread, where
// runAsync's generation check ensures `node` still belongs to the current tree.
void frmURLBrowser::fetchChildren(NETRESOURCE* node, std::function<void(platform::NetError)> then) {
    if (node->childrenLoaded()) {
        then(platform::NetError::None);
        return;
    }
    platform::NetworkProvider* provider = &node->provider();
    const NETRESOURCE::Record record = node->record();
    runAsync<NETRESOURCE::Listing>(
        [provider, record] { return NETRESOURCE::enumerate(*provider, record); },
        [node, then](const NETRESOURCE::Listing& listing) {
            node->adoptChildren(listing);
            then(listing.error);
        });
}

// Lists a node once. A second call while a listing is running appends its continuation to
// populating_[item], and all of them run when that single listing ends. Nodes not tagged "N" run
// `then` at once.
void frmURLBrowser::populate(QTreeWidgetItem* item, std::function<void()> then) {
    if (tagOf(item) != QLatin1String("N")) {
        if (then) then();
        return;
    }
    auto running = populating_.find(item);
    if (running != populating_.end()) {
        if (then) running->append(std::move(then));
        return;
    }
    populating_.insert(item, {});
    if (then) populating_[item].append(std::move(then));

    const QString key = keyOf(item);
    // take() removes the placeholder from nodes_ and hands it back for deletion.
    if (QTreeWidgetItem* fake = nodes_.take(folded(key + kFakeSuffix))) delete fake;
    // Until the answer comes (or the time-out), the node says that it is being asked.
    setStatus(item, kSearchingText);
    // `closedShare`: a share that did not open as a folder; when it lists nothing either, the
    // node says so instead of expanding to nothing.
    auto enumerate = [this, item](bool closedShare) {
        NETRESOURCE* resource = resourceOf(item);
        // A node without a resource ends at once, as a success with no children.
        if (!resource) {
            finishPopulate(item, platform::NetError::None);
            return;
        }
        fetchChildren(resource, [this, item, resource, closedShare](platform::NetError error) {
            for (NETRESOURCE* r : resource->loadedChildren())
                addNode(item, r);
            // Example: a closed share that lists zero children without a reportable error shows
            // kShareClosedText.
            const bool nothing = !reportable(error) && resource->loadedChildren().Count() == 0;
            finishPopulate(item, error, closedShare && nothing ? kShareClosedText : QString());
        });
    };
    // Whether a share opens as a folder is checked on a worker. If it opens, the node ends as
    // listed, with no children; otherwise it is enumerated with closedShare set.
    if (imageOf(item) == QLatin1String("share")) {
        // A share that opens as a folder gets no children in the tree.
        platform::NetworkProvider* provider = &network();
        runAsync<bool>([provider, key] { return provider->folderExists(key); },
                       [this, item, enumerate](bool opens) {
                           if (opens)
                               finishPopulate(item, platform::NetError::None);
                           else
                               enumerate(true);
                       });
        return;
    }
    enumerate(false);
}

// A failure, or a given reason, leaves the note in place and keeps the tag "N", so expanding the
// node again tries again; success sets "Y". The waiters are taken out before they run, so isBusy()
// no longer counts this node. A waiter or the signal may drop the tree, and the generation check
// stops the rest when that happens.
void frmURLBrowser::finishPopulate(QTreeWidgetItem* item, platform::NetError error,
                                   const QString& reason) {
    setStatus(item, QString());
    if (reportable(error) || !reason.isEmpty()) {
        // The reason stands in the node; expanding it again (or F5) asks again.
        const NETRESOURCE* resource = resourceOf(item);
        const int timeout = resource ? resource->provider().timeoutMs() : 0;
        QString text = reason.isEmpty() ? failureText(item->text(0), error, timeout) : reason;
        // The old browse service failing says what to use instead.
        if (reason.isEmpty() && keyOf(item) == platform::SmbNetwork::kProviderName &&
            error != platform::NetError::AccessDenied)
            text = kBrowseOffText;
        setStatus(item, text);
        item->setData(0, TagRole, QStringLiteral("N"));
    } else {
        item->setData(0, TagRole, QStringLiteral("Y"));
    }
    ui_->tvwNetwork->viewport()->update();
    const QList<std::function<void()>> waiters = populating_.take(item);
    const quint64 generation = generation_;
    emit nodePopulated(keyOf(item));
    for (const auto& w : waiters) {
        if (generation != generation_) return;
        w();
    }
    runPendingRefresh();
}

// Runs from the event loop, outside the callback chain. When it runs it checks again that the tree
// is the same, nothing is busy and a key is still pending. A key whose node is gone gives null,
// and refresh ignores that.
void frmURLBrowser::runPendingRefresh() {
    if (pendingRefresh_.isEmpty()) return;
    // From the event loop, once nothing runs any more.
    QMetaObject::invokeMethod(
        this,
        [this, generation = generation_] {
            if (generation != generation_ || isBusy() || pendingRefresh_.isEmpty()) return;
            QTreeWidgetItem* item = node(pendingRefresh_);
            pendingRefresh_.clear();
            refresh(item);
        },
        Qt::QueuedConnection);
}

// Adds the current node and keeps the window open.
void frmURLBrowser::AddSelectedResource() {
    choose({keyOf(ui_->tvwNetwork->currentItem()), false});
}

// "Enter a server…" is asked for at once, even while busy. Other choices wait, in order, behind a
// running one.
void frmURLBrowser::choose(const Choice& choice) {
    if (choice.key == kEnterServerKey) {
        // Not a resource: asks for a server, and the window stays open to show it.
        askForServer();
        return;
    }
    if (choosing_ || !waiting_.isEmpty()) {
        waiting_.append(choice);
        return;
    }
    runChoice(choice);
}

// Keys that are not UNC (the root, an empty key) end with nothing added. Example: "\\srv" has no
// backslash after its first two characters, so it is a server: all its shares and admin shares are
// added. "\\srv\data" is added as one resource with one alert level.
void frmURLBrowser::runChoice(const Choice& choice) {
    choosing_ = true;
    const QString& key = choice.key;
    if (!key.startsWith(QLatin1String("\\\\"))) {
        endChoice(choice);
        return;
    }
    if (!key.mid(2).contains(QLatin1Char('\\'))) {
        QTreeWidgetItem* server = node(key);
        if (!server) {
            endChoice(choice);
            return;
        }
        addServerShares(server, [this, choice] { endChoice(choice); });
        return;
    }
    alertLevelsFor({key}, [this, choice](const QList<qint32>& levels) {
        addResource(choice.key, QString(), levels.value(0));
        ctx_.setup.RefreshGrid();
        endChoice(choice);
    });
}

// A handler of choiceFinished may drop the tree; the check stops there if it did. Closing hides
// the window, and drop() then discards any queued choices.
void frmURLBrowser::endChoice(const Choice& choice) {
    choosing_ = false;
    runPendingRefresh();
    const quint64 generation = generation_;
    emit choiceFinished();
    if (generation != generation_) return;
    if (choice.closeAfter) {
        close();
        return;
    }
    if (!waiting_.isEmpty()) {
        // The next choice starts from the event loop, not inside the one that just ended.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation != generation_ || choosing_ || waiting_.isEmpty()) return;
                runChoice(waiting_.takeFirst());
            },
            Qt::QueuedConnection);
    }
}

// The server is expanded so that its shares show while they are listed, and it gets back its
// former state before the admin shares are scanned. With chkAdminOnly checked, only the admin
// shares are added.
void frmURLBrowser::addServerShares(QTreeWidgetItem* server, std::function<void()> then) {
    const bool wasExpanded = server->isExpanded();
    server->setExpanded(true);
    populate(server, [this, server, wasExpanded, then] {
        QStringList shares;
        if (!ui_->chkAdminOnly->isChecked()) {
            for (int i = 0; i < server->childCount(); ++i) {
                const QString key = keyOf(server->child(i));
                if (!key.isEmpty()) shares << key;  // not the reason of a failed listing
            }
        }
        alertLevelsFor(shares,
                       [this, server, wasExpanded, shares, then](const QList<qint32>& levels) {
                           for (qsizetype i = 0; i < shares.size(); ++i)
                               addResource(shares[i], QString(), levels.value(i));
                           server->setExpanded(wasExpanded);
                           addAdminShares(keyOf(server), then);
                       });
    });
}

// Probes \\server\A$ to \\server\Z$, all 26 at once. Example: "\\srv" gives "srv" once every
// backslash is removed, then "\\srv\A$"…
void frmURLBrowser::addAdminShares(const QString& serverKey, std::function<void()> then) {
    const QString server = QString(serverKey).remove(QLatin1Char('\\'));
    struct Scan {
        QStringList paths;
        QList<int> state;  // -1 waiting, 0 missing, 1 exists
        QList<qint32> levels;
        int next = 0;  // first letter not added or skipped yet
    };
    auto scan = std::make_shared<Scan>();
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        scan->paths << QStringLiteral("\\\\") + server + QLatin1Char('\\') + QLatin1Char(letter) +
                           QLatin1Char('$');
        scan->state << -1;
        scan->levels << 0;
    }
    auto showProgress = [this, scan] {
        if (scan->next < scan->paths.size())
            ui_->Label2->setText(QStringLiteral("Scanning:") + QLatin1Char(char('A' + scan->next)) +
                                 QLatin1Char('$'));
        ui_->Label2->repaint();
    };
    showProgress();
    // Percent mode needs each share's total size; fixed mode uses 0 and skips the probe.
    const bool percent = ctx_.setup.optDefAlerttype() != 0;
    const qint32 value = ctx_.config.DefAlertValue;
    platform::NetworkProvider* provider = &network();
    core::FreeSpaceProbe* probe = &ctx_.probe;
    struct Answer {
        bool exists = false;
        qint32 level = 0;
    };
    for (int i = 0; i < scan->paths.size(); ++i) {
        const QString path = scan->paths[i];
        runAsync<Answer>(
            [provider, probe, path, percent, value] {
                Answer a;
                a.exists = provider->folderExists(path);
                if (a.exists)
                    a.level =
                        DefaultAlertFor(percent, value, percent ? probe->TotalSpaceMB(path) : 0);
                return a;
            },
            [this, scan, i, then, showProgress](const Answer& a) {
                scan->state[i] = a.exists ? 1 : 0;
                scan->levels[i] = a.level;
                // Shares are added in the order A to Z, each as soon as the letters before it
                // are answered.
                while (scan->next < scan->paths.size() && scan->state[scan->next] >= 0) {
                    if (scan->state[scan->next] == 1)
                        addResource(scan->paths[scan->next], QStringLiteral("Admin Share"),
                                    scan->levels[scan->next]);
                    ++scan->next;
                }
                showProgress();
                if (scan->next < scan->paths.size()) return;
                ui_->Label2->setText(QStringLiteral("done."));
                ctx_.setup.RefreshGrid();
                then();
            });
    }
}

// The levels come back in the same order as `paths`. Fixed mode, or an empty list, answers
// synchronously. Percent mode probes each path on a worker, fills its slot, and calls `then` once
// `left` counts down to zero, whatever order the answers come in.
void frmURLBrowser::alertLevelsFor(const QStringList& paths,
                                   std::function<void(QList<qint32>)> then) {
    const bool percent = ctx_.setup.optDefAlerttype() != 0;
    const qint32 value = ctx_.config.DefAlertValue;
    if (!percent || paths.isEmpty()) {
        QList<qint32> levels;
        for (qsizetype i = 0; i < paths.size(); ++i)
            levels << DefaultAlertFor(false, value, 0);
        then(levels);
        return;
    }
    struct Pending {
        QList<qint32> levels;
        qsizetype left = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->levels = QList<qint32>(paths.size(), 0);
    pending->left = paths.size();
    core::FreeSpaceProbe* probe = &ctx_.probe;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString path = paths[i];
        runAsync<qint32>(
            [probe, path, value] {
                return DefaultAlertFor(true, value, probe->TotalSpaceMB(path));
            },
            [pending, i, then](qint32 level) {
                pending->levels[i] = level;
                if (--pending->left == 0) then(pending->levels);
            });
    }
}

void frmURLBrowser::addResource(const QString& path, const QString& description, qint32 level) {
    ctx_.Resources.ResourceAdd(path, description, level, QStringLiteral("True"), QString());
    // The setup window shows every entry as soon as it is in the table: a choice cut short by
    // closing the browser leaves nothing that the grid and the caption do not show.
    ctx_.setup.RefreshGrid();
}

// A modal text prompt. Cancelling it adds nothing.
void frmURLBrowser::askForServer() {
    QInputDialog dialog(this);
    dialog.setWindowTitle(windowTitle());
    dialog.setLabelText(QStringLiteral("Server name or address:"));
    dialog.setInputMode(QInputDialog::TextInput);
    if (dialog.exec() != QDialog::Accepted) return;
    addServer(dialog.textValue());
}

// Example: "  //srv/data " is trimmed, loses its leading slashes and is cut at the first slash or
// backslash, giving "srv" and the key "\\srv". A server already in the tree is only selected. A
// new one is filed under "Enter a server…" as a server container and owned by typedServers_, while
// the tree holds only its raw pointer. Returns null for an empty name, or when there is no tree.
QTreeWidgetItem* frmURLBrowser::addServer(const QString& name) {
    // "\\server", "//server", "server\share" and "server" all name the server.
    QString server = name.trimmed();
    while (server.startsWith(QLatin1Char('\\')) || server.startsWith(QLatin1Char('/')))
        server.remove(0, 1);
    server = server.section(QRegularExpression(QStringLiteral("[\\\\/]")), 0, 0).trimmed();
    QTreeWidgetItem* enter = node(kEnterServerKey);
    if (server.isEmpty() || !enter || !root_) return nullptr;
    const QString key = QStringLiteral("\\\\") + server;
    QTreeWidgetItem* item = node(key);
    if (!item) {
        NETRESOURCE::Record record;
        record.scope = NETRESOURCE::Record::kScopeGlobalNet;
        record.type = NETRESOURCE::Record::kTypeAny;
        record.displayType = NETRESOURCE::Record::kDisplayServer;
        record.usage = NETRESOURCE::Record::kUsageContainer;
        record.remoteName = key;
        auto resource = std::make_unique<NETRESOURCE>(network());
        resource->SetRecord(record);
        item = addNode(enter, resource.get());
        if (!item) return nullptr;
        // Kept only once addNode has accepted it; otherwise the resource is freed on return.
        typedServers_.push_back(std::move(resource));
        enter->setExpanded(true);
    }
    ui_->tvwNetwork->setCurrentItem(item);
    ui_->tvwNetwork->scrollToItem(item);
    item->setExpanded(true);
    return item;
}

// While busy, only the key is remembered; a status note counts as its parent node, and the last F5
// wins. The root rebuilds the whole tree. Any other node loses its children and its cached
// listing, and is listed again.
void frmURLBrowser::refresh(QTreeWidgetItem* item) {
    if (!item) return;
    if (isBusy()) {
        // Asked again once the running work has ended (the last F5 counts).
        pendingRefresh_ = keyOf(item->data(0, StatusRole).toBool() ? item->parent() : item);
        return;
    }
    pendingRefresh_.clear();
    if (item->data(0, StatusRole).toBool()) item = item->parent();
    if (keyOf(item) == kRootKey) {
        openTree();
        return;
    }
    NETRESOURCE* resource = resourceOf(item);
    if (!resource) return;
    // What the tree shows below the node goes, and the node is asked again.
    while (item->childCount() > 0)
        removeSubtree(item->child(0));
    resource->forgetChildren();
    item->setData(0, TagRole, QStringLiteral("N"));
    ui_->tvwNetwork->setCurrentItem(item);
    item->setExpanded(true);
    // setExpanded emits itemExpanded only for a node that was collapsed. This call covers the
    // other case, and the populating_ check prevents a second listing when the signal has already
    // started one.
    if (tagOf(item) == QLatin1String("N") && !populating_.contains(item)) populate(item, {});
}

// F5 and Enter on the tree are consumed here. Any other key goes on to the tree.
bool frmURLBrowser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->tvwNetwork && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_F5) {
            refresh(ui_->tvwNetwork->currentItem());
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // As a double click: chooses, and the window stays open.
            choose({keyOf(ui_->tvwNetwork->currentItem()), false});
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmURLBrowser::hideEvent(QHideEvent* event) {
    // Closed (close button, Escape, OK): the work still running belongs to the tree that goes
    // with the window. A window hidden with its minimised owner keeps its tree.
    if (!event->spontaneous()) drop();
    QDialog::hideEvent(event);
}

}  // namespace torvalen::ui
