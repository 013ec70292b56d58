// The network browser with a workgroup and an expanded server, with servers entered by name,
// one of which does not answer, and with the servers the local network announces (DNS-SD), from
// a scripted network.

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QTimer>
#include <QTreeWidget>

#include "platform/NetworkProvider.h"
#include "ui/frmURLBrowser.h"
#include "ui/screenshots/Screenshots.h"

namespace torvalen::ui::screenshots {

namespace {

using platform::NetError;
using Record = platform::NetResourceRecord;

// Stands in for the network: every container's children come from a fixed table keyed by remote
// name, and open hands each lookup a fresh cursor over a copy of that list.
class ScriptedNetwork : public platform::NetworkProvider {
public:
    ScriptedNetwork() {
        const Record provider = container(Record::kDisplayNetwork, "Windows Network");
        const Record office = container(Record::kDisplayDomain, "OFFICE");
        const Record lab = container(Record::kDisplayDomain, "LAB");
        const Record local = container(Record::kDisplayNetwork, "Local network (DNS-SD)");
        children_[""] = {provider, local};
        // Announced servers, named by their mDNS host names; the comment is the announced name.
        Record filesrv = container(Record::kDisplayServer, "\\\\filesrv.local");
        filesrv.comment = QStringLiteral("FILESRV");
        Record nas = container(Record::kDisplayServer, "\\\\nas01.local");
        nas.comment = QStringLiteral("NAS01");
        Record printer = container(Record::kDisplayServer, "\\\\scanner.local");
        printer.comment = QStringLiteral("Scanner");
        // Only filesrv.local gets shares below; opening nas01.local or scanner.local finds no
        // entry and answers NotContainer.
        children_["Local network (DNS-SD)"] = {filesrv, nas, printer};
        children_["Windows Network"] = {office, lab};
        // BACKUP01 and PRINTHOST have no table entry, so only FILESRV expands to shares.
        children_["OFFICE"] = {container(Record::kDisplayServer, "\\\\FILESRV"),
                               container(Record::kDisplayServer, "\\\\BACKUP01"),
                               container(Record::kDisplayServer, "\\\\PRINTHOST")};
        QList<Record> shares;
        for (const char* name : {"Accounts", "Projects", "Public", "Scans", "Users"}) {
            Record r = container(Record::kDisplayShare, QStringLiteral("\\\\FILESRV\\") + name);
            // The helper marks every record as a container, so shares overwrite type and usage to
            // appear as connectable disks rather than expandable nodes.
            r.type = Record::kTypeDisk;
            r.usage = Record::kUsageConnectable;
            shares << r;
        }
        children_["\\\\FILESRV"] = shares;
        shares.clear();
        for (const char* name : {"backup", "media", "home"}) {
            Record r = container(Record::kDisplayShare, QStringLiteral("\\\\NAS01\\") + name);
            r.type = Record::kTypeDisk;
            r.usage = Record::kUsageConnectable;
            shares << r;
        }
        // Shares for the server the by-name scene adds as NAS01, found only if the browser opens
        // it under exactly this key.
        children_["\\\\NAS01"] = shares;
        shares.clear();
        for (const char* name : {"Archive", "Projects", "Public"}) {
            Record r =
                container(Record::kDisplayShare, QStringLiteral("\\\\filesrv.local\\") + name);
            r.type = Record::kTypeDisk;
            r.usage = Record::kUsageConnectable;
            shares << r;
        }
        children_["\\\\filesrv.local"] = shares;
    }

    NetError open(const Record& c, std::unique_ptr<platform::NetworkEnumeration>* out) override {
        // Checked before the table lookup so this name always times out, giving the scene a server
        // that does not answer.
        if (c.remoteName == QLatin1String("\\\\OLDNAS")) return NetError::TimedOut;
        auto it = children_.constFind(c.remoteName);
        // Unknown names leave out untouched and report NotContainer.
        if (it == children_.constEnd()) return NetError::NotContainer;
        *out = std::make_unique<List>(*it);
        return NetError::None;
    }
    // The prefix test is case-sensitive, so only paths under the uppercase FILESRV count as
    // existing; filesrv.local paths do not.
    bool folderExists(const QString& path) override { return path.startsWith("\\\\FILESRV\\"); }
    int timeoutMs() const override { return 10000; }

private:
    struct List : platform::NetworkEnumeration {
        explicit List(QList<Record> r) : records(std::move(r)) {}
        // Hands out up to max records per call from the cursor; once all are given, later calls
        // add nothing yet still return None. With five shares and max 3, the first call adds 3 and
        // the second 2.
        NetError next(int max, QList<Record>* out) override {
            for (int i = 0; i < max && at < records.size(); ++i)
                out->append(records[at++]);
            return NetError::None;
        }
        QList<Record> records;
        qsizetype at = 0;
    };

    // Every record, the DNS-SD ones included, gets global scope and the same provider name;
    // callers change only what differs.
    static Record container(quint32 display, const QString& name) {
        Record r;
        r.scope = Record::kScopeGlobalNet;
        r.displayType = display;
        r.usage = Record::kUsageContainer;
        r.remoteName = name;
        r.provider = QStringLiteral("Windows Network");
        return r;
    }

    QHash<QString, QList<Record>> children_;
};

// Runs the event loop until the browser has its answers (a few seconds at most).
void settle(frmURLBrowser& w) {
    // Caps the wait at five seconds so a browser that stays busy cannot hang the capture.
    QDeadlineTimer limit(5000);
    QEventLoop loop;
    // Each pass spins the loop for 10 ms, and the do-while runs at least one pass so queued work
    // can start before isBusy is read.
    do {
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    } while (w.isBusy() && !limit.hasExpired());
}

}  // namespace

TORVALEN_SCREENSHOT(network_browser) {
    // Static so the provider outlives the widget that holds its address.
    static ScriptedNetwork network;
    auto w = std::make_unique<frmURLBrowser>(stage.parts().ctx, nullptr, &network);
    w->openTree();
    settle(*w);
    // Expanded one level at a time with a settle between, because a child node exists only after
    // its parent's enumeration has been processed; node returns null otherwise and the step is
    // skipped.
    for (const QString key : {"Windows Network", "OFFICE", "\\\\FILESRV"}) {
        if (QTreeWidgetItem* item = w->node(key)) item->setExpanded(true);
        settle(*w);
    }
    auto* tree = w->findChild<QTreeWidget*>(QStringLiteral("tvwNetwork"));
    tree->setCurrentItem(w->node(QStringLiteral("\\\\FILESRV")));
    return w;
}

TORVALEN_SCREENSHOT(network_browser_by_name) {
    static ScriptedNetwork network;
    auto w = std::make_unique<frmURLBrowser>(stage.parts().ctx, nullptr, &network);
    w->openTree();
    settle(*w);
    // OLDNAS goes first so its timeout has been answered before NAS01 is added.
    for (const QString name : {"OLDNAS", "NAS01"}) {
        w->addServer(name);
        settle(*w);
    }
    return w;
}

TORVALEN_SCREENSHOT(network_browser_local) {
    static ScriptedNetwork network;
    auto w = std::make_unique<frmURLBrowser>(stage.parts().ctx, nullptr, &network);
    w->openTree();
    settle(*w);
    // Same stepwise expansion as the first scene, down the DNS-SD branch to the one announced
    // server that has shares.
    for (const QString key : {"Local network (DNS-SD)", "\\\\filesrv.local"}) {
        if (QTreeWidgetItem* item = w->node(key)) item->setExpanded(true);
        settle(*w);
    }
    auto* tree = w->findChild<QTreeWidget*>(QStringLiteral("tvwNetwork"));
    tree->setCurrentItem(w->node(QStringLiteral("\\\\filesrv.local")));
    return w;
}

}  // namespace torvalen::ui::screenshots
