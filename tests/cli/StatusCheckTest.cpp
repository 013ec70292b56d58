// The check's pure parts: what it makes of an answer, whatever the server sent.
#include <gtest/gtest.h>

#include "cli/StatusCheck.h"

using namespace torvalen;
using cli::StatusCheck;

namespace {

// One resource of a status document, its texts written as they are (inside CDATA).
QByteArray resource(const QByteArray& unc, const QByteArray& description, int currentMB,
                    int alertLevel, int status) {
    // Line breaks around the elements and CDATA around each text, so a path or description with
    // control characters reaches the parser unescaped; in the cases below status 1 is above the
    // alert level, 0 in alert and -1 cannot be measured.
    return "<resource>\r\n<UNC><![CDATA[" + unc + "]]></UNC>\r\n<Description><![CDATA[" +
           description + "]]></Description>\r\n<CurrentMB><![CDATA[" +
           QByteArray::number(currentMB) + "]]></CurrentMB>\r\n<AlertLevel><![CDATA[" +
           QByteArray::number(alertLevel) + "]]></AlertLevel>\r\n<status><![CDATA[" +
           QByteArray::number(status) + "]]></status>\r\n</resource>";
}

QByteArray document(const QByteArray& resources) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen>" + resources + "</torvalen>";
}

// evaluate is given an answer already received, so host and port only fill the options.
StatusCheck::Options options() {
    StatusCheck::Options o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = 8111;
    return o;
}

// Marks the bytes as a received answer, the kind that carries a document for evaluate to judge.
StatusCheck::Answer received(const QByteArray& data) {
    StatusCheck::Answer a;
    a.kind = StatusCheck::Answer::Kind::Received;
    a.data = data;
    return a;
}

// A server's texts never break the line or the performance data: line breaks and other control
// characters become visible signs, '|' and '=' leave the perfdata labels.
TEST(StatusCheckEvaluate, OneLineWhateverTheDocumentHolds) {
    const struct {
        const char* name;
        QByteArray resources;
        StatusCheck::Code code;
        QString line;
    } cases[] = {
        {"a line feed in a path", resource("/a\nTORVALEN OK - fake | 'x'=1MB;;;;", "", 50, 10, 1),
         StatusCheck::Ok,
         QStringLiteral("TORVALEN OK - 1 resource(s) above their alert levels | "
                        "'/a\u240ATORVALEN OK - fake / ''x''_1MB;;;;'=50MB;;10;0;")},
        {"a line feed in a path in alert", resource("/a\nTORVALEN OK - fake", "", 5, 10, 0),
         StatusCheck::Critical,
         QStringLiteral("TORVALEN CRITICAL - /a\u240ATORVALEN OK - fake in alert: 5 MB free, alert "
                        "level 10 MB | "
                        "'/a\u240ATORVALEN OK - fake'=5MB;;10;0;")},
        {"a line feed in a description", resource("/b", "x\ny", 1, 10, 0), StatusCheck::Critical,
         QStringLiteral(
             "TORVALEN CRITICAL - /b (x\u240Ay) in alert: 1 MB free, alert level 10 MB | "
             "'/b'=1MB;;10;0;")},
        {"a carriage return by reference",
         "<resource><UNC>/c&#13;d</UNC><Description/><CurrentMB>7</CurrentMB>"
         "<AlertLevel>1</AlertLevel><status>-1</status></resource>",
         StatusCheck::Critical,
         QStringLiteral(
             "TORVALEN CRITICAL - /c\u240Dd cannot be measured | '/c\u240Dd'=7MB;;1;0;")},
        {"tab, DEL, NEL and the Unicode separators",
         resource("/t\t\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "", 3, 1, 1), StatusCheck::Ok,
         QStringLiteral("TORVALEN OK - 1 resource(s) above their alert levels | "
                        "'/t\u2409\u2421\uFFFD\uFFFD\uFFFD'=3MB;;1;0;")},
        {"two resources, bars and quotes",
         resource("/p|q", "d|e", 3, 1, 1) + resource("/it's", "", 4, 1, 0), StatusCheck::Critical,
         QStringLiteral("TORVALEN CRITICAL - /it's in alert: 4 MB free, alert level 1 MB | "
                        "'/p/q'=3MB;;1;0; '/it''s'=4MB;;1;0;")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusCheck::Result r =
            StatusCheck::evaluate(options(), received(document(c.resources)));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.line, c.line);
        // Whatever the case, no C0 control, DEL, C1 control or Unicode line or paragraph separator
        // may remain in the line.
        for (const QChar ch : r.line)
            EXPECT_TRUE(ch.unicode() >= 0x20 && ch.unicode() != 0x7F &&
                        !(ch.unicode() >= 0x80 && ch.unicode() <= 0x9F) && ch.unicode() != 0x2028 &&
                        ch.unicode() != 0x2029)
                << int(ch.unicode());
        // Exactly one bar: the one that separates the text from the performance data.
        EXPECT_EQ(r.line.count(QLatin1Char('|')), 1);
    }
}

}  // namespace
