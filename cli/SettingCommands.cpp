// `torvalen settings` and `settings set`: the settings of section "TORVALEN" (the setup
// window's fields and the ones set in the hive by hand) and of section "SMTP" (the mail
// dialog's controls), changed through the same models and saved with the setup program's save.
#include <QJsonArray>
#include <functional>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/TextTable.h"
#include "core/AgentSettings.h"
#include "core/Convert.h"
#include "mail/Scramble.h"
#include "platform/SystemErrors.h"
#include "service/AgentParts.h"
#include "service/ServiceCommands.h"

namespace torvalen::cli {

namespace {

using service::AgentParts;
using Box = mail::SMTPSettingsModel::NumberBox;

// How long a restart waits for the running service to stop, as the setup window's OK.
constexpr int kRestartStopWaitMs = 10000;

// What a setting's value may be. checked() picks its rule by this kind, and Password and Secret
// values are never printed (see Setting::hidden).
enum class Kind {
    Number,     // a whole number from min to max
    Boolean,    // True or False (any case), or a number
    Text,       // free text on one line
    Server,     // a host name or an IP address
    Address,    // one mail address
    Addresses,  // mail addresses separated by ";"
    Priority,   // 1 to 5, or the name of one of the mail dialog's priorities
    Tls,        // one of the TLS modes
    File,       // a file that can be read, or empty
    Agent,      // a "TORVALEN" setting no window field holds: core::AgentSetting's rules
    Password,   // from standard input only, never shown
    Secret,     // never shown, not set here
};

// One row of the settings table. It holds where the value lives in the store (section and name),
// how to read the value in force (value), and how to hand a checked value to the window or dialog
// model that the setup program's save reads (apply). An Agent setting has no apply and is staged
// by its rule instead; a Secret has neither and is never written here.
struct Setting {
    const char* section;
    const char* name;
    Kind kind;
    // checked() reads these only for Kind::Number. Agent rows copy their rule's bounds, and
    // Priority's 1 and 5 are not consulted because checked() tests 1 to 5 itself.
    qint64 min = 0, max = 0;
    const char* range = nullptr;  // what the Number's range means, for messages
    // The value as the agent uses it, after the load's rules.
    std::function<QString(AgentParts&)> value;
    // Puts a checked value where the setup window or the mail dialog takes it from.
    std::function<void(AgentParts&, const QString&)> apply;
    // Not edited by a window: handed to the save as it is (Kind::Agent).
    const core::AgentSetting* rule = nullptr;

    // A hidden setting shows only whether it is set, in the listing and in the change report
    // alike.
    bool hidden() const { return kind == Kind::Password || kind == Kind::Secret; }
};

// The only spellings that the apply functions compare against. checked() turns every Boolean input
// into one of them first, so apply's test for exactly "True" is enough.
QString boolText(bool b) {
    return b ? QStringLiteral("True") : QStringLiteral("False");
}

// Shorthands for the lambdas below. For the mail settings, value reads the client's fields while
// apply writes the boxes of form(), the model inside the client.
core::Configuration& config(AgentParts& p) {
    return p.ctx.config;
}
mail::SMTPClient& client(AgentParts& p) {
    return p.mail.client();
}
mail::SMTPSettingsModel& form(AgentParts& p) {
    return p.mail.client().form();
}

// A text field of the mail dialog.
Setting mailText(const char* name, Kind kind, QString mail::SMTPClient::*member,
                 QString mail::SMTPSettingsModel::*box) {
    // Reads the client's field through one member pointer and writes the dialog's text box through
    // another, so this one helper serves every text control.
    return {"SMTP",
            name,
            kind,
            0,
            0,
            nullptr,
            [member](AgentParts& p) { return client(p).*member; },
            [box](AgentParts& p, const QString& v) { form(p).*box = v; }};
}

// A number box of the mail dialog: typed, then left, as the dialog does.
Setting mailNumber(const char* name, qint64 min, qint64 max, const char* range,
                   qint16 mail::SMTPClient::*member, QString mail::SMTPSettingsModel::*box,
                   Box which) {
    // The value is the client's qint16 as text. apply writes the box's text and then reports the
    // box as left.
    return {"SMTP",
            name,
            Kind::Number,
            min,
            max,
            range,
            [member](AgentParts& p) { return QString::number(client(p).*member); },
            [box, which](AgentParts& p, const QString& v) {
                // The text is set first and the leave follows, so the dialog's own handling on
                // leaving runs on the new text, as when a user types and tabs away.
                form(p).*box = v;
                form(p).numberBoxLeft(which);
            }};
}

// A "TORVALEN" setting no window field holds: checked by its rule, handed to the save as given.
Setting agentSetting(const core::AgentSetting& rule) {
    // apply stays null: setSettings stages the change by name through the rule instead of through
    // a model.
    Setting s{"TORVALEN",
              rule.name,
              Kind::Agent,
              rule.min,
              rule.max,
              rule.range,
              [&rule](AgentParts& p) { return rule.value(config(p)); },
              nullptr};
    // rule is what makes setSettings stage this setting and what checked() validates it by.
    s.rule = &rule;
    return s;
}

// Built once, on first use, into a function-local static, so the pointers that find() returns stay
// valid while the program runs. The order here is the order of the `settings` listing and of
// knownNames().
const QList<Setting>& settings() {
    static const QList<Setting> all = [] {
        using M = mail::SMTPClient;
        using F = mail::SMTPSettingsModel;
        QList<Setting> l;
        // The setup window's fields, set and left as the window does.
        l.append({"TORVALEN", "WebPort", Kind::Number, 1, 32767,
                  "a port is a number from 1 to 32767",
                  [](AgentParts& p) { return QString::number(config(p).WebPort); },
                  [](AgentParts& p, const QString& v) {
                      // Each setup-window field is given its text and then its lost-focus call, as
                      // a user typing in the field and leaving it would do.
                      p.ctx.setup.setTxtWebPort(v);
                      p.ctx.setup.txtWebPortLostFocus();
                  }});
        l.append({"TORVALEN", "NetPort", Kind::Number, 1, 32767,
                  "a port is a number from 1 to 32767",
                  [](AgentParts& p) { return QString::number(config(p).NetPort); },
                  [](AgentParts& p, const QString& v) {
                      p.ctx.setup.setTxtNetPort(v);
                      p.ctx.setup.txtNetPortLostFocus();
                  }});
        l.append({"TORVALEN", "PollInterval", Kind::Number, core::Configuration::kMinPollInterval,
                  32767, "the poll interval is at least 30 seconds and at most 32767",
                  [](AgentParts& p) { return QString::number(config(p).PollInterval); },
                  [](AgentParts& p, const QString& v) {
                      p.ctx.setup.setTxtInterval(v);
                      p.ctx.setup.txtIntervalLostFocus();
                  }});
        l.append({"TORVALEN", "DefAlertMB", Kind::Boolean, 0, 0, nullptr,
                  [](AgentParts& p) { return boolText(config(p).DefAlertMB); },
                  [](AgentParts& p, const QString& v) {
                      // The option index is 0 for True and 1 for False. The value arriving here is
                      // already exactly "True" or "False" from checked().
                      p.ctx.setup.setOptDefAlerttype(v == QLatin1String("True") ? 0 : 1);
                      p.ctx.setup.optDefAlerttypeLostFocus();
                  }});
        l.append({"TORVALEN", "DefAlertValue", Kind::Number, 0, 2147483647,
                  "the default alert level is a number from 0 to 2147483647",
                  [](AgentParts& p) { return QString::number(config(p).DefAlertValue); },
                  [](AgentParts& p, const QString& v) {
                      p.ctx.setup.setTxtDefaultAlertLevel(v);
                      p.ctx.setup.txtDefaultAlertLevelLostFocus();
                  }});
        // Each rule of core::agentSettings() gets a row, placed after the window fields and before
        // the SMTP section.
        for (const core::AgentSetting& rule : core::agentSettings())
            l.append(agentSetting(rule));

        // The mail dialog's controls, in the order of the settings.
        l.append({"SMTP", "Enabled", Kind::Boolean, 0, 0, nullptr,
                  [](AgentParts& p) { return boolText(client(p).mailEnabled()); },
                  [](AgentParts& p, const QString& v) {
                      // The checkbox takes 1 or 0; unlike the window fields, no leave call
                      // follows.
                      form(p).setChkEnableSMTP(v == QLatin1String("True") ? 1 : 0);
                  }});
        l.append(mailText("MailServer", Kind::Server, &M::MailServer, &F::txtMailServer));
        l.append(mailText("FromName", Kind::Text, &M::FromName, &F::txtFROMName));
        l.append(mailText("FromAddress", Kind::Address, &M::FromAddress, &F::txtFROMAddress));
        l.append(mailText("ToName", Kind::Text, &M::ToName, &F::txtTOName));
        l.append(mailText("ToAddress", Kind::Addresses, &M::ToAddress, &F::txtTOAddress));
        l.append(mailText("RecieptName", Kind::Text, &M::RecieptName, &F::txtRecieptName));
        l.append(
            mailText("RecieptAddress", Kind::Address, &M::RecieptAddress, &F::txtRecieptAddress));
        // The value in force is the client's number; apply selects the combo entry whose item data
        // equals the checked number.
        l.append({"SMTP", "Priority", Kind::Priority, 1, 5, nullptr,
                  [](AgentParts& p) { return QString::number(client(p).Priority); },
                  [](AgentParts& p, const QString& v) {
                      const QList<F::PriorityEntry>& list = form(p).cmbPriority();
                      for (qsizetype i = 0; i < list.size(); ++i) {
                          // The loop goes on after a match, so if two entries held the same number
                          // the last one would be selected; with no match the index stays as it
                          // was.
                          if (QString::number(list[i].itemData) == v)
                              form(p).cmbPriorityIndex = static_cast<int>(i);
                      }
                  }});
        l.append(mailText("Organization", Kind::Text, &M::Organization, &F::txtOrganization));
        l.append(mailNumber("SMTPPort", 1, 32767, "a port is a number from 1 to 32767",
                            &M::SMTPPort, &F::txtSMTPPort, Box::SMTPPort));
        l.append(mailNumber("TimeOut", 1, 32767, "the time-out is from 1 to 32767 seconds",
                            &M::TimeOut, &F::txtTimeOut, Box::TimeOut));
        l.append(mailText("RelayUser", Kind::Text, &M::RelayUser, &F::txtRelayUser));
        // The value is the client's password text. It is used only to tell set from not set and to
        // compare before and after; it is never shown.
        l.append({"SMTP", "RelayPassword", Kind::Password, 0, 0, nullptr,
                  [](AgentParts& p) { return client(p).RelayPassword; },
                  [](AgentParts& p, const QString& v) { form(p).txtRelayPassword = v; }});
        l.append(mailNumber("Retries", 1, 5, "a message is tried from 1 to 5 times", &M::Retries,
                            &F::txtRetries, Box::Retries));
        l.append({"SMTP", "RequiresAuth", Kind::Boolean, 0, 0, nullptr,
                  [](AgentParts& p) { return boolText(client(p).RequiresAuth); },
                  [](AgentParts& p, const QString& v) {
                      form(p).setChkUseAuth(v == QLatin1String("True") ? 1 : 0);
                  }});
        l.append({"SMTP", "TLS", Kind::Tls, 0, 0, nullptr,
                  [](AgentParts& p) { return M::tlsModeText(client(p).Tls); },
                  [](AgentParts& p, const QString& v) {
                      // The value is tlsModeText's spelling from checked(). Should cmbTLS() not
                      // hold that text, indexOf gives -1 and that is what is stored as the index.
                      form(p).cmbTLSIndex = static_cast<int>(form(p).cmbTLS().indexOf(v));
                  }});
        l.append(mailText("CAFile", Kind::File, &M::CAFile, &F::txtCAFile));
        l.append({"SMTP", "RecoveryNotice", Kind::Boolean, 0, 0, nullptr,
                  [](AgentParts& p) { return boolText(client(p).RecoveryNotice); },
                  [](AgentParts& p, const QString& v) {
                      form(p).chkRecoveryNotice = v == QLatin1String("True") ? 1 : 0;
                  }});
        l.append(mailNumber("ReminderMinutes", 0, 32767,
                            "the reminder interval is from 0 (every cycle) to 32767 minutes",
                            &M::ReminderMinutes, &F::txtReminderMinutes, Box::ReminderMinutes));
        // Read straight from the store rather than from a model. Kind::Secret keeps it out of
        // knownNames(), makes setSettings refuse it, and limits the listing to "(set)" or "(not
        // set)".
        l.append({"SMTP", "PasswordKey", Kind::Secret, 0, 0, nullptr,
                  [](AgentParts& p) {
                      return p.ctx.settings.SettingRead(QStringLiteral("SMTP"),
                                                        QStringLiteral("PasswordKey"));
                  },
                  nullptr});
        return l;
    }();
    return all;
}

// Matches the stored name case-insensitively, and the first match wins; nullptr means no such
// setting. Example: "webport" finds WebPort.
const Setting* find(const QString& name) {
    for (const Setting& s : settings()) {
        if (name.compare(QLatin1String(s.name), Qt::CaseInsensitive) == 0) return &s;
    }
    return nullptr;
}

// RelayPassword stays in this list: naming it as an assignment then draws the --password-stdin
// message instead of "unknown setting".
QString knownNames() {
    QStringList names;
    for (const Setting& s : settings()) {
        if (s.kind != Kind::Secret) names << QLatin1String(s.name);
    }
    return names.join(QStringLiteral(", "));
}

// The raw stored text, empty when the store holds nothing. The listings use that emptiness to show
// "default" or "set", while value() gives what is in force after the load's rules.
QString storedText(AgentParts& p, const Setting& s) {
    return p.ctx.settings.SettingRead(QLatin1String(s.section), QLatin1String(s.name));
}

// Checks for both CR and LF, so a lone carriage return is refused as well.
bool onOneLine(const QString& v) {
    return !v.contains(QLatin1Char('\n')) && !v.contains(QLatin1Char('\r'));
}

// The value to set, in the form the models take it, or the reason it is refused (`why`).
QString checked(AgentParts& p, const Setting& s, const QString& v, QString* why) {
    // Returns the value in the form the models take. The caller treats a non-empty why as a
    // refusal and ignores the returned value then, so kinds that only validate (Server, Address,
    // Addresses, File, Text) return v as given and may still set why.
    switch (s.kind) {
        case Kind::Number:
            return core::checkWholeNumber(v, s.min, s.max, QLatin1String(s.range), why);
        case Kind::Agent:
            return core::checkAgentSetting(*s.rule, v, p.ctx.env.files(), why);
        case Kind::Boolean:
            // Whatever core::toBool accepts becomes exactly "True" or "False". Example: "true"
            // becomes "True".
            if (const auto b = core::toBool(v)) return boolText(*b);
            *why = QStringLiteral("'%1' is neither True nor False").arg(v);
            return {};
        case Kind::Priority: {
            bool ok = false;
            // Example: " 3 " gives "3", and a priority name in any case gives its entry's number.
            // Anything else is refused, and the message lists every name with its number.
            const int n = v.trimmed().toInt(&ok);
            if (ok && n >= 1 && n <= 5) return QString::number(n);
            // The mail dialog's names: "Very Low" 5 to "Critical" 1.
            QStringList names;
            for (const auto& e : form(p).cmbPriority()) {
                if (v.trimmed().compare(e.text, Qt::CaseInsensitive) == 0)
                    return QString::number(e.itemData);
                names << QStringLiteral("%1 (%2)").arg(e.text).arg(e.itemData);
            }
            *why = QStringLiteral("'%1' is not a priority: 1 to 5, or %2")
                       .arg(v, names.join(QStringLiteral(", ")));
            return {};
        }
        case Kind::Tls:
            // The mode is parsed and then written back in its canonical spelling, so the stored
            // text never depends on how the user wrote it.
            if (const auto mode = mail::SMTPClient::tlsModeFrom(v))
                return mail::SMTPClient::tlsModeText(*mode);
            *why = QStringLiteral("'%1' is not Opportunistic, Required or Off").arg(v);
            return {};
        // why is whatever serverProblem reports; an empty text means the server is accepted.
        case Kind::Server:
            *why = mail::SMTPSettingsModel::serverProblem(v);
            return v;
        case Kind::Address:
        case Kind::Addresses:
            *why = mail::SMTPSettingsModel::addressProblem(v, s.kind == Kind::Addresses);
            // A line break is tested only when the address check passed, so one reason at most is
            // reported.
            if (why->isEmpty() && !onOneLine(v)) *why = QStringLiteral("it holds a line break");
            return v;
        case Kind::File:
            // An empty CAFile is accepted without any read. Any other name must be readable now
            // through the environment's files, and the read error's message is passed on.
            if (!v.isEmpty()) {
                QByteArray data;
                const platform::PlatformError e = p.ctx.env.files().readNamedFile(v, &data);
                if (!e.ok()) *why = QStringLiteral("%1 cannot be read: %2").arg(v, e.message);
            }
            return v;
        case Kind::Password: {
            // The store keeps what the scrambler can hold: printable ASCII without the double
            // quote, no spaces at either end. Anything else would be changed silently.
            const QLatin1String alphabet(mail::kScrambleAlphabet);
            // A space passes this loop whatever the alphabet holds; only spaces at either end are
            // refused, just below.
            for (const QChar c : v) {
                if (c != QLatin1Char(' ') && !alphabet.contains(c)) {
                    *why = QStringLiteral(
                        "the password holds a character the settings cannot keep (a double "
                        "quote, or one outside printable ASCII)");
                    return {};
                }
            }
            if (v != v.trimmed()) {
                *why = QStringLiteral(
                    "the password begins or ends with a space, which the "
                    "settings do not keep");
                return {};
            }
            // The length is counted in QChar units, which after the ASCII check above equals
            // characters.
            if (v.size() > mail::SMTPClient::kMaxRelayPassword) {
                *why = QStringLiteral(
                           "the password is longer than %1 characters, the most an SMTP login "
                           "carries")
                           .arg(mail::SMTPClient::kMaxRelayPassword);
                return {};
            }
            return v;
        }
        case Kind::Text:
            if (!onOneLine(v)) *why = QStringLiteral("it holds a line break");
            return v;
        // setSettings already refuses a Secret name before values are checked; this keeps the
        // refusal in checked() too.
        case Kind::Secret:
            *why = QStringLiteral("it is not set by this command");
            return {};
    }
    // Reached only by a kind value outside the enumerators listed above.
    return v;
}

// "source" is "default" when the store holds nothing for this setting. A hidden setting gets a
// boolean "set" in place of "value".
QJsonObject settingJson(AgentParts& p, const Setting& s) {
    QJsonObject o{{QStringLiteral("section"), QLatin1String(s.section)},
                  {QStringLiteral("name"), QLatin1String(s.name)},
                  {QStringLiteral("source"),
                   storedText(p, s).isEmpty() ? QStringLiteral("default") : QStringLiteral("set")}};
    if (s.hidden())
        o.insert(QStringLiteral("set"), !s.value(p).isEmpty());
    else
        o.insert(QStringLiteral("value"), s.value(p));
    return o;
}

// The same rule as settingJson, in text: a hidden setting shows "(set)" or "(not set)", never its
// value.
QString shownValue(AgentParts& p, const Setting& s) {
    if (s.hidden())
        return s.value(p).isEmpty() ? QStringLiteral("(not set)") : QStringLiteral("(set)");
    return s.value(p);
}

// Reads the password: the first line of standard input, without its line end. Of a line
// longer than any password only the start is read, enough for the length check to refuse it.
bool readPassword(CommandIo& io, QString* password) {
    // Reads one byte at a time, so no more of standard input is consumed than the first line. When
    // nothing is buffered, waitForReadyRead(-1) blocks with no time-out; a failed wait or read
    // ends the input.
    QByteArray line;
    bool any = false;
    constexpr int kMaxBytes = mail::SMTPClient::kMaxRelayPassword + 2;  // with its CR
    // The loop ends once kMaxBytes + 1 bytes are held. With a limit of N that is N + 3 bytes,
    // still over N after a CR is dropped, so a longer line reaches checked() too long and is
    // refused rather than cut to an accepted length.
    while (line.size() <= kMaxBytes) {
        char c = 0;
        if (!io.in.getChar(&c)) {
            if (!io.in.waitForReadyRead(-1) || !io.in.getChar(&c)) break;
        }
        any = true;
        if (c == '\n') break;
        line += c;
    }
    // any is set by any byte, a lone newline included. An empty line therefore gives an empty
    // password, which clears it, while input that ends before any byte gives false.
    if (!any) return false;
    // Accepts CRLF line ends as well as LF.
    if (line.endsWith('\r')) line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

}  // namespace

// Both outputs list every setting in the table's order, hidden ones included but without their
// values.
int listSettings(AgentParts& parts, CommandIo& io) {
    if (io.json) {
        QJsonArray list;
        for (const Setting& s : settings())
            list.append(settingJson(parts, s));
        io.print(QJsonObject{{QStringLiteral("settings"), list}});
        return kSuccess;
    }
    TextTable t({QStringLiteral("SECTION"), QStringLiteral("NAME"), QStringLiteral("VALUE"),
                 QStringLiteral("SOURCE")},
                {false, false, false, false});
    for (const Setting& s : settings()) {
        t.addRow(
            {QLatin1String(s.section), QLatin1String(s.name), shownValue(parts, s),
             storedText(parts, s).isEmpty() ? QStringLiteral("default") : QStringLiteral("set")});
    }
    io.out << t.text();
    return kSuccess;
}

// The steps run in this order: names are checked (usage errors, exit code 2), the password is
// read, the lock is taken, every value is checked, and then, only if some value differs from the
// one in force, write access is checked, the models are set, the settings are saved, reloaded and
// verified, each change is logged, and the service is restarted. The report comes last.
int setSettings(const CommandLine& cl, AgentParts& parts, CommandIo& io) {
    // Names first: a wrong name is wrong usage.
    QList<std::pair<const Setting*, QString>> wanted;
    // Prints the message, then the usage of `settings set` and the help hint, and gives kUsage.
    auto usage = [&](const QString& message) {
        io.err << "torvalen: " << message << "\n"
               << CommandLine::commandUsage(CommandLine::Mode::SettingsSet)
               << "Try 'torvalen settings set --help' for more information.\n";
        return kUsage;
    };
    for (const auto& [name, value] : cl.assignments) {
        const Setting* s = find(name);
        // A Secret name counts as unknown, so PasswordKey is neither accepted nor listed among the
        // names.
        if (!s || s->kind == Kind::Secret)
            return usage(QStringLiteral("unknown setting '%1'; the settings are: %2")
                             .arg(name, knownNames()));
        if (s->kind == Kind::Password)
            return usage(
                QStringLiteral("the relay password is never taken from the arguments; "
                               "give it on standard input with --password-stdin"));
        // Duplicates are found by Setting pointer, so names that differ only in case, such as
        // "Retries" and "retries", count as the same setting given twice.
        for (const auto& w : wanted) {
            if (w.first == s) return usage(QStringLiteral("'%1' is given twice").arg(s->name));
        }
        wanted.append({s, value});
    }
    if (cl.passwordStdin) {
        QString password;
        if (!readPassword(io, &password))
            return io.fail(
                QStringLiteral("--password-stdin: standard input holds no line; an "
                               "empty line clears the password"));
        // This cannot duplicate an assignment, because a RelayPassword assignment was refused as
        // usage above.
        wanted.append({find(QStringLiteral("RelayPassword")), password});
    }

    // The standard input is read before the lock is taken: a writer waiting for its input
    // holds up no other.
    std::optional<core::SettingsLock> lock;
    // Taken only after the names are checked and the password is read; on failure lockForChange
    // has already reported why.
    if (!lockForChange(parts, io, &lock)) return kFailure;

    // Every value is checked before anything changes.
    QList<std::pair<const Setting*, QString>> values;
    bool refused = false;
    // Each refusal is reported on its own through io.fail, and checking goes on, so one run
    // reports every bad value before the final failure.
    for (const auto& [s, v] : wanted) {
        QString why;
        const QString value = checked(parts, *s, v, &why);
        if (!why.isEmpty()) {
            // The refusal quotes the value in force, or "its value" for a hidden setting.
            io.fail(core::refusalText(QLatin1String(s->name), why,
                                      s->hidden() ? QStringLiteral("its value") : s->value(parts)));
            refused = true;
            continue;
        }
        values.append({s, value});
    }
    if (refused) return io.fail(QStringLiteral("nothing was changed"));

    struct Change {
        const Setting* s;
        QString before, after;
        bool changed;
    };
    QList<Change> changes;
    bool any = false;
    // A value equal to the one in force counts as unchanged. Example: setting PollInterval to its
    // current 60 prints "60 (unchanged)". When none differs, nothing is written, no write check is
    // made and no restart happens.
    for (const auto& [s, v] : values) {
        const QString before = s->value(parts);
        changes.append({s, before, v, before != v});
        any = any || before != v;
    }
    QString serviceNote;
    QJsonValue serviceJson = QJsonValue::Null;
    if (any) {
        // Checked only once there is something to write, so a run that changes nothing succeeds
        // even for a user who cannot write.
        if (!canWrite(parts, io)) return kFailure;
        for (const Change& c : changes) {
            // A setting with an apply goes to the window or dialog model; an agent setting is
            // staged by name. Each setting reaching here has exactly one of the two.
            if (c.changed && c.s->apply) c.s->apply(parts, c.after);
            if (c.changed && c.s->rule)
                parts.ctx.config.stageSetting(QLatin1String(c.s->name), c.after);
        }
        // The setup program's save: the window's fields, the mail dialog's controls, the
        // settings no window holds, the list.
        const bool saved = parts.ctx.setup.save();
        // Cleared whether or not the save worked, so the staged values do not remain for a later
        // save.
        parts.ctx.config.clearStagedSettings();
        if (!saved)
            return io.fail(QStringLiteral("the settings were not saved; the event log says why"));
        // What the agent will read now.
        parts.ctx.config.ConfigLoad();
        // After the reload, each changed setting must read as what was set. On the first mismatch
        // the command fails; changes already logged by then stay logged, and a hidden setting's
        // mismatch is worded "otherwise".
        for (Change& c : changes) {
            if (!c.changed) continue;
            const QString now = c.s->value(parts);
            if (now != c.after)
                return io.fail(QStringLiteral("%1 was not saved: it reads %2")
                                   .arg(QLatin1String(c.s->name),
                                        c.s->hidden() ? QStringLiteral("otherwise") : now));
            // A hidden setting is logged without its values.
            logChange(parts,
                      c.s->hidden()
                          ? QStringLiteral("setting %1 changed").arg(QLatin1String(c.s->name))
                          : QStringLiteral("setting %1 changed from %2 to %3")
                                .arg(QLatin1String(c.s->name), c.before, c.after));
        }
        lock.reset();  // the restart below waits for the service, not for other writers
        // As the setup window's OK: a running service is restarted with the new settings.
        const QString name = parts.service.property(9).toString();
        // A service that runs but is not installed is taken as the agent running in the
        // foreground: the user is told to restart it, and it is not restarted here.
        const bool running = parts.operations.ServiceState(name) == platform::kServiceRunning;
        if (running && !parts.operations.ServiceInstalled(name)) {
            serviceNote = QStringLiteral(
                "The agent runs in the foreground, not as the installed service; restart it to "
                "use the new ports (the other settings take effect at its next poll cycle).");
            serviceJson = QStringLiteral("foreground");
        } else {
            // Waits up to kRestartStopWaitMs (10 s) for the service to stop before it is started
            // again.
            const service::RestartResult r =
                service::restartRunningService(parts, kRestartStopWaitMs);
            switch (r.outcome) {
                case service::RestartResult::NotRunning:
                    serviceJson = QStringLiteral("not running");
                    break;
                case service::RestartResult::Restarted:
                    serviceNote =
                        QStringLiteral("The service %1 was restarted to use them.").arg(name);
                    serviceJson = QStringLiteral("restarted");
                    break;
                // Each of the three failure outcomes leaves the settings saved and returns
                // kFailure without printing the change report.
                case service::RestartResult::StopRefused:
                    return io.fail(QStringLiteral("the settings are saved, but the service %1 "
                                                  "could not be stopped (%2 %3); it keeps "
                                                  "running with the old ones")
                                       .arg(name)
                                       .arg(r.code)
                                       .arg(platform::syserr::systemErrorMessage(r.code)));
                case service::RestartResult::StillStopping:
                    return io.fail(QStringLiteral("the settings are saved, but the service %1 "
                                                  "did not stop within %2 seconds (%3) and was "
                                                  "not started again")
                                       .arg(name)
                                       .arg(kRestartStopWaitMs / 1000)
                                       .arg(service::serviceStateCaption(r.state)));
                case service::RestartResult::StartFailed:
                    return io.fail(QStringLiteral("the settings are saved, but the service %1 "
                                                  "did not start again; the event log says why")
                                       .arg(name));
            }
        }
    }
    // "service" stays null when nothing changed, because then no restart was tried.
    if (io.json) {
        QJsonArray list;
        for (const Change& c : changes) {
            QJsonObject o{{QStringLiteral("section"), QLatin1String(c.s->section)},
                          {QStringLiteral("name"), QLatin1String(c.s->name)},
                          {QStringLiteral("result"),
                           c.changed ? QStringLiteral("changed") : QStringLiteral("unchanged")}};
            // A hidden setting reports only its result, never its value.
            if (!c.s->hidden()) {
                o.insert(QStringLiteral("value"), c.after);
                o.insert(QStringLiteral("previous"), c.before);
            }
            list.append(o);
        }
        io.print(QJsonObject{{QStringLiteral("settings"), list},
                             {QStringLiteral("service"), serviceJson}});
        return kSuccess;
    }
    for (const Change& c : changes) {
        io.out << c.s->name << ": ";
        // A hidden setting prints only "changed" or "unchanged"; the others print before -> after,
        // or the value with "(unchanged)".
        if (c.s->hidden())
            io.out << (c.changed ? "changed" : "unchanged");
        else if (c.changed)
            io.out << c.before << " -> " << c.after;
        else
            io.out << c.after << " (unchanged)";
        io.out << "\n";
    }
    // The note is set only for a foreground agent or a restarted service.
    if (!serviceNote.isEmpty()) io.out << serviceNote << "\n";
    return kSuccess;
}

}  // namespace torvalen::cli
