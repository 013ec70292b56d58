/*
 * Defines the table of agent settings, the rules that check a typed value against a setting's
 * kind, and the dialog model built on them. checkAgentSetting turns a text into the text to store,
 * or a reason to refuse it. AgentSettingsModel keeps the loaded texts beside the edited ones and
 * reports refusals through refusalText. On save it stages each changed value in the Configuration,
 * has the setup model save, then reads everything back.
 */
#include "core/AgentSettings.h"

#include <QRegularExpression>

#include "core/AgentContext.h"
#include "core/Configuration.h"
#include "core/Convert.h"
#include "platform/FileStore.h"
#include "platform/NetworkAddresses.h"

namespace torvalen::core {

namespace {

using Kind = AgentSetting::Kind;

QString number(qint64 n) {
    return QString::number(n);
}

// Whether checking a password against `hash` costs at most what the metrics endpoint allows:
// bcrypt up to cost 12, yescrypt up to libxcrypt's default parameters ("j9T").
bool affordable(const QString& hash) {
    // A bcrypt hash reads "$2b$NN$...", so characters 4 and 5 are the cost: "$2b$12$..." passes
    // and "$2b$13$..." fails.
    if (hash.startsWith(QLatin1String("$2"))) return hash.mid(4, 2).toInt() <= 12;
    // For yescrypt, the third '$'-separated section holds the parameters; only a three-character
    // form starting with 'j' is accepted.
    const QString params = hash.section(QLatin1Char('$'), 2, 2);
    static const QString itoa64 =
        QStringLiteral("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    if (params.size() != 3 || params[0] != QLatin1Char('j')) return false;
    // Each of the next two characters decodes as its index in itoa64 plus one, and a character not
    // in itoa64 gives 0, which fails. In "j9T", '9' is index 11, giving 12, and 'T' is index 31,
    // giving 32, so the default sits exactly on both limits.
    const qsizetype nLog2 = itoa64.indexOf(params[1]) + 1, r = itoa64.indexOf(params[2]) + 1;
    return nLog2 >= 1 && nLog2 <= 12 && r >= 1 && r <= 32;
}

// Each entry of a users list: a name, a colon and a hash of libxcrypt, as the metrics
// endpoint takes them (its MetricsAuth::parseUsers: bcrypt or yescrypt, at most the cost it
// allows); names once each.
QString usersProblem(const QString& text) {
    // These check shape only: bcrypt with cost 04 to 16 and a 53-character tail, or yescrypt with
    // parameters, a possibly empty salt and a 43-character hash. The cost limit is applied
    // afterwards by affordable.
    static const QRegularExpression bcrypt(
        QStringLiteral("^\\$2[by]\\$(0[4-9]|1[0-6])\\$[./A-Za-z0-9]{53}$"));
    static const QRegularExpression yescrypt(
        QStringLiteral("^\\$y\\$[./A-Za-z0-9]+\\$[./A-Za-z0-9]*\\$[./A-Za-z0-9]{43}$"));
    QStringList names;
    // Entries are checked in order and the first problem ends the check; an empty list has no
    // problem. colon <= 0 refuses both a missing colon and an empty name.
    for (const QString& entry : platform::splitAddressList(text)) {
        const qsizetype colon = entry.indexOf(QLatin1Char(':'));
        if (colon <= 0) return QStringLiteral("'%1' is not name:hash").arg(entry);
        const QString name = entry.left(colon);
        const QString hash = entry.mid(colon + 1);
        if (!bcrypt.match(hash).hasMatch() && !yescrypt.match(hash).hasMatch())
            return QStringLiteral("the hash of '%1' is not a bcrypt ($2b$) or yescrypt ($y$) hash")
                .arg(name);
        if (!affordable(hash))
            return QStringLiteral(
                       "the hash of '%1' costs more than bcrypt cost 12 or the yescrypt default, "
                       "too much work for every login")
                .arg(name);
        // Names compare case-sensitively, so 'ops' and 'Ops' may both appear.
        if (names.contains(name)) return QStringLiteral("'%1' is named twice").arg(name);
        names << name;
    }
    return {};
}

}  // namespace

const QList<AgentSetting>& agentSettings() {
    // A function-local static, built on the first call and kept afterwards, so findAgentSetting
    // can return pointers into it.
    static const QList<AgentSetting> all = {
        {"MetricsPort", Kind::Number, 0, 32767, "a port is a number from 1 to 32767, 0 is off",
         [](const Configuration& c) { return number(c.MetricsPort); }},
        {"MeasureTimeout", Kind::Number, 1, 32767,
         "the measurement time-out is from 1 to 32767 seconds",
         [](const Configuration& c) { return number(c.MeasureTimeout); }},
        {"EventLogMaxKB", Kind::Number, 1, 2147483647,
         "the event log's size is from 1 to 2147483647 KB",
         [](const Configuration& c) { return number(c.EventLogMaxKB); }},
        {"ForecastHours", Kind::Number, 0, Configuration::kMaxForecastHours,
         "the forecast window is from 1 to 8760 hours, 0 is off",
         [](const Configuration& c) { return number(c.ForecastHours); }},
        {"ForecastAlertDays", Kind::Number, 0, 2147483647,
         "the forecast alert is from 1 to 2147483647 days, 0 is off",
         [](const Configuration& c) { return number(c.ForecastAlertDays); }},
        {"InodeAlertPercent", Kind::Number, 0, 100,
         "the inode alert is from 1 to 100 percent, 0 is off",
         [](const Configuration& c) { return number(c.InodeAlertPercent); }},
        {"WatchMounts", Kind::Boolean, 0, 0, nullptr,
         [](const Configuration& c) {
             return c.WatchMounts ? QStringLiteral("True") : QStringLiteral("False");
         }},
        {"WatchMountsExclude", Kind::Text, 0, 0, nullptr,
         [](const Configuration& c) { return c.WatchMountsExclude; }},
        {"WatchMountsInclude", Kind::Text, 0, 0, nullptr,
         [](const Configuration& c) { return c.WatchMountsInclude; }},
        {"History", Kind::Number, 0, 1, "the history is 1 (on) or 0 (off)",
         [](const Configuration& c) { return number(c.History); }},
        {"ListenAddress", Kind::Addresses, 0, 0, nullptr,
         [](const Configuration& c) { return c.ListenAddress; }},
        {"AllowedClients", Kind::Networks, 0, 0, nullptr,
         [](const Configuration& c) { return c.AllowedClients; }},
        {"MetricsTLSCert", Kind::File, 0, 0, nullptr,
         [](const Configuration& c) { return c.MetricsTLSCert; }},
        {"MetricsTLSKey", Kind::File, 0, 0, nullptr,
         [](const Configuration& c) { return c.MetricsTLSKey; }},
        {"MetricsUsers", Kind::Users, 0, 0, nullptr,
         [](const Configuration& c) { return c.MetricsUsers; }},
    };
    return all;
}

const AgentSetting* findAgentSetting(const QString& name) {
    for (const AgentSetting& s : agentSettings()) {
        if (name.compare(QLatin1String(s.name), Qt::CaseInsensitive) == 0) return &s;
    }
    return nullptr;
}

QString checkWholeNumber(const QString& text, qint64 min, qint64 max, const QString& range,
                         QString* why) {
    bool ok = false;
    // Blanks around the number are allowed, and the stored text is the number written out again: "
    // 042 " becomes "42".
    const qint64 n = text.trimmed().toLongLong(&ok);
    if (!ok) {
        *why = QStringLiteral("'%1' is not a whole number").arg(text);
        return {};
    }
    // For example, 70000 for MetricsPort (0 to 32767) gives "70000 is out of range:" followed by
    // that setting's range text.
    if (n < min || n > max) {
        *why = QStringLiteral("%1 is out of range: %2").arg(n).arg(range);
        return {};
    }
    return QString::number(n);
}

QString checkAgentSetting(const AgentSetting& setting, const QString& text,
                          platform::FileStore& files, QString* why) {
    // why is cleared first, so an empty why after the call means the value was taken, even when
    // the stored text is itself empty.
    why->clear();
    const QString v = text.trimmed();
    // Trimming first means only line breaks inside the value are refused; a trailing newline is
    // simply dropped.
    if (v.contains(QLatin1Char('\n')) || v.contains(QLatin1Char('\r'))) {
        *why = QStringLiteral("it holds a line break");
        return {};
    }
    switch (setting.kind) {
        case Kind::Number:
            return checkWholeNumber(text, setting.min, setting.max, QLatin1String(setting.range),
                                    why);
        case Kind::Addresses:
            for (const QString& entry : platform::splitAddressList(v)) {
                platform::IpAddress a;
                if (!platform::IpAddress::parse(entry, &a)) {
                    *why = QStringLiteral("'%1' is not an IP address").arg(entry);
                    return {};
                }
                // As the listeners see them: such addresses take no connections.
                const bool multicast =
                    a.v6 ? a.bytes[0] == 0xff : (a.bytes[0] >= 224 && a.bytes[0] <= 239);
                const bool broadcast = !a.v6 && a.bytes[0] == 255 && a.bytes[1] == 255 &&
                                       a.bytes[2] == 255 && a.bytes[3] == 255;
                if (multicast || broadcast) {
                    *why = QStringLiteral("'%1' is a %2 address, which takes no connections")
                               .arg(entry, multicast ? QStringLiteral("multicast")
                                                     : QStringLiteral("broadcast"));
                    return {};
                }
            }
            return v;
        case Kind::Networks:
            for (const QString& entry : platform::splitAddressList(v)) {
                platform::IpNetwork n;
                if (!platform::IpNetwork::parse(entry, &n)) {
                    *why = QStringLiteral("'%1' is not a network (address/prefix)").arg(entry);
                    return {};
                }
            }
            return v;
        case Kind::File:
            if (!v.isEmpty()) {
                QByteArray data;
                // The file is read only to show that it can be; its bytes are discarded and the
                // trimmed path is stored.
                const platform::PlatformError e = files.readNamedFile(v, &data);
                if (!e.ok()) {
                    *why = QStringLiteral("%1 cannot be read: %2").arg(v, e.message);
                    return {};
                }
            }
            return v;
        case Kind::Users:
            *why = usersProblem(v);
            return why->isEmpty() ? v : QString();
        case Kind::Boolean:
            // toBool decides what counts as true or false, and any value it accepts is stored as
            // the word True or False.
            if (const auto b = toBool(text))
                return *b ? QStringLiteral("True") : QStringLiteral("False");
            *why = QStringLiteral("'%1' is neither True nor False").arg(text);
            return {};
        case Kind::Text:
            return v;
    }
    return v;
}

QString refusalText(const QString& name, const QString& why, const QString& keeps) {
    return QStringLiteral("%1: %2; %1 keeps %3").arg(name, why, keeps);
}

void AgentSettingsModel::load() {
    loaded_.clear();
    // Both maps are keyed by the table's spelling of each name; a setText under another spelling
    // adds a key that changed and problems never read.
    for (const AgentSetting& s : agentSettings())
        loaded_.insert(QLatin1String(s.name), s.value(ctx_.config));
    texts_ = loaded_;
}

QStringList AgentSettingsModel::changed() const {
    QStringList names;
    for (const AgentSetting& s : agentSettings()) {
        const QString name = QLatin1String(s.name);
        // Texts are compared raw, so ' 80' counts as changed even though it would be stored as 80.
        if (texts_.value(name) != loaded_.value(name)) names << name;
    }
    return names;
}

QStringList AgentSettingsModel::problems() const {
    QStringList lines;
    for (const AgentSetting& s : agentSettings()) {
        const QString name = QLatin1String(s.name);
        QString why;
        checkAgentSetting(s, texts_.value(name), ctx_.env.files(), &why);
        if (!why.isEmpty()) lines << refusalText(name, why, loaded_.value(name));
    }
    return lines;
}

bool AgentSettingsModel::save(QStringList* problems) {
    *problems = this->problems();
    if (!problems->isEmpty()) return false;
    // Each changed text is checked again to get the text to store, which is valid here because
    // problems was empty. findAgentSetting finds every name, since the names come from the table
    // itself.
    for (const QString& name : changed()) {
        QString why;
        const AgentSetting* s = findAgentSetting(name);
        ctx_.config.stageSetting(name,
                                 checkAgentSetting(*s, texts_.value(name), ctx_.env.files(), &why));
    }
    // Staging comes before this save so that the staged values go out with it.
    const bool saved = ctx_.setup.save();
    // Nothing staged outlives this save; a failed one leaves the texts for another try.
    ctx_.config.clearStagedSettings();
    if (!saved) return false;
    // What the agent will read now.
    ctx_.config.loadAgentSettings();
    load();
    return true;
}

}  // namespace torvalen::core
