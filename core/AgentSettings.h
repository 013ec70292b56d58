#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace torvalen::platform {
class FileStore;
}

namespace torvalen::core {

class AgentContext;
class Configuration;

// The "TORVALEN" settings that no field of the setup window holds (ports of the metrics
// endpoint, the listeners' addresses and clients, TLS files and users, forecasts, inodes,
// time-outs): what each takes and how a value is checked. `torvalen settings set` and the setup
// program's agent settings dialog both check with these rules, so a value one refuses the other
// refuses too.
struct AgentSetting {
    enum class Kind {
        Number,     // a whole number from min to max
        Addresses,  // IP addresses separated by blanks or commas; empty: every address
        Networks,   // networks in CIDR form separated by blanks or commas; empty: every client
        File,       // a file that can be read, or empty
        Users,      // name:hash pairs with bcrypt or yescrypt hashes; empty: no login asked
        Boolean,    // True or False (any case), or a number
        Text,       // free text on one line
    };
    const char* name;
    Kind kind;
    qint64 min = 0, max = 0;
    const char* range = nullptr;  // what the Number's range means, for messages
    // The value as the agent uses it, after the load's rules.
    QString (*value)(const Configuration&) = nullptr;
};

// Every such setting, in the order `torvalen settings` lists them.
const QList<AgentSetting>& agentSettings();
// The setting named `name` (any case), or null.
const AgentSetting* findAgentSetting(const QString& name);

// The text to store for `text` (a number without blanks, a list as typed, trimmed), or the
// reason it is refused in `*why` (left empty when it is taken). `files` reads the files named.
QString checkAgentSetting(const AgentSetting& setting, const QString& text,
                          platform::FileStore& files, QString* why);
// A whole number from `min` to `max`: its text, or why not ("'x' is not a whole number",
// "70000 is out of range: <range>").
QString checkWholeNumber(const QString& text, qint64 min, qint64 max, const QString& range,
                         QString* why);
// How a refused value is reported: "NAME: why; NAME keeps VALUE".
QString refusalText(const QString& name, const QString& why, const QString& keeps);

// The agent settings dialog's model: the text of every agent setting, checked as a whole and
// saved with the setup program's save.
class AgentSettingsModel {
public:
    explicit AgentSettingsModel(AgentContext& ctx) : ctx_(ctx) {}

    // Takes every text from the settings as the agent uses them now.
    void load();
    QString text(const QString& name) const { return texts_.value(name); }
    void setText(const QString& name, const QString& text) { texts_[name] = text; }
    // The settings whose text differs from what was loaded.
    QStringList changed() const;
    // One refusal line (refusalText) for each text that is not taken; empty when all are.
    QStringList problems() const;
    // Checks every text; when all are taken, hands the changed ones to the next save and saves
    // as the setup window does (its fields, the mail settings and the resource list with them),
    // then reads the settings back. False with `*problems` set when a text is refused (nothing
    // is saved then), or when the save failed (which the status box reports).
    bool save(QStringList* problems);

private:
    AgentContext& ctx_;
    QHash<QString, QString> loaded_;
    QHash<QString, QString> texts_;
};

}  // namespace torvalen::core
