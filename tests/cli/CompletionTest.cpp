// The bash completion installed by the package: it offers the commands, and the names of
// exactly the settings that `settings set` takes from the arguments.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QProcess>

#include "Installation.h"

using namespace torvalen;

namespace {

// The completion script is read from the source tree beside the tests.
const QString kScript = QStringLiteral(TORVALEN_TESTS_DIR "/../packaging/torvalen.bash-completion");

// What the completion offers for the words typed so far (the last one being completed).
QStringList offered(const QStringList& words) {
    // Each word is wrapped in single quotes so that bash keeps an empty last word as its own
    // element of COMP_WORDS.
    QStringList quoted;
    for (const QString& w : words)
        quoted << "'" + w + "'";
    QProcess bash;
    // COMP_CWORD is the index of the last word, e.g. 1 for {"torvalen", ""}; printf puts each
    // entry of COMPREPLY on a line of its own.
    bash.start("bash", {"-c", QStringLiteral("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; "
                                             "_torvalen; printf '%s\\n' \"${COMPREPLY[@]}\"")
                                  .arg(kScript, quoted.join(' '))
                                  .arg(words.size() - 1)});
    // A hung bash gives a one-entry list that no case expects.
    if (!bash.waitForFinished(10000)) return {"bash did not finish"};
    // Empty lines are dropped, so an empty COMPREPLY compares equal to an empty list.
    return QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

TEST(Completion, OffersTheCommandsAndTheSettingsTheCommandTakes) {
    test::Installation inst;
    QStringList names;
    // The expected names come from the program's own JSON list, so this case follows any change to
    // the settings.
    for (const QJsonValue& v : inst.run({"settings", "--json"}).json()["settings"].toArray()) {
        const QJsonObject o = v.toObject();
        if (o.contains("value")) names << o["name"].toString();  // not the hidden ones
    }
    ASSERT_FALSE(names.isEmpty());
    struct Case {
        QStringList words;
        QStringList offers;
    };
    // The "Poll" case completes a name after a name-and-value pair. The following two cases offer
    // the values of the name before the cursor, past --password-stdin and with the name typed in
    // lower case.
    const QList<Case> cases = {
        {{"torvalen", ""},
         {"resources", "settings", "mail", "status", "history", "--service", "--check", "--install",
          "--remove", "--help", "--version"}},
        {{"torvalen", "resources", ""}, {"add", "remove", "test", "--json", "--help"}},
        {{"torvalen", "resources", "add", "/srv", "--"},
         {"--alert", "--description", "--json", "--help"}},
        {{"torvalen", "settings", "set", ""}, names},
        {{"torvalen", "settings", "set", "WebPort", "80", "Poll"}, {"PollInterval"}},
        {{"torvalen", "settings", "set", "--password-stdin", "TLS", ""},
         {"Opportunistic", "Required", "Off"}},
        {{"torvalen", "settings", "set", "enabled", ""}, {"True", "False"}},
        {{"torvalen", "mail", ""}, {"test"}},
        {{"torvalen", "status", "--"}, {"--json", "--help"}},
        {{"torvalen", "history", "/srv", "--"}, {"--from", "--to", "--step", "--json", "--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        EXPECT_EQ(offered(c.words), c.offers);
    }
}

}  // namespace
