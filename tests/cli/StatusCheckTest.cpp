// The check's pure parts: what it makes of an answer, whatever the server sent.
#include <gtest/gtest.h>

#include <optional>

#include "cli/StatusCheck.h"

using namespace torvalen;
using cli::StatusCheck;

namespace {

// One resource of a status document, its texts written as they are (inside CDATA).
QByteArray resource(const QByteArray& unc, const QByteArray& description, int currentMB,
                    int alertLevel, int status) {
    return "<resource>\r\n<UNC><![CDATA[" + unc + "]]></UNC>\r\n<Description><![CDATA[" +
           description + "]]></Description>\r\n<CurrentMB><![CDATA[" +
           QByteArray::number(currentMB) + "]]></CurrentMB>\r\n<AlertLevel><![CDATA[" +
           QByteArray::number(alertLevel) + "]]></AlertLevel>\r\n<status><![CDATA[" +
           QByteArray::number(status) + "]]></status>\r\n</resource>";
}

QByteArray document(const QByteArray& resources) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><torvalen>" + resources + "</torvalen>";
}

StatusCheck::Options options() {
    StatusCheck::Options o;
    o.host = QStringLiteral("127.0.0.1");
    o.port = 8111;
    return o;
}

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
                        "'/a\u240ATORVALEN OK - fake / ''x''_1MB;;;;'=50MB;;10:;0;")},
        {"a line feed in a path in alert", resource("/a\nTORVALEN OK - fake", "", 5, 10, 0),
         StatusCheck::Critical,
         QStringLiteral("TORVALEN CRITICAL - /a\u240ATORVALEN OK - fake in alert: 5 MB free, alert "
                        "level 10 MB | "
                        "'/a\u240ATORVALEN OK - fake'=5MB;;10:;0;")},
        {"a line feed in a description", resource("/b", "x\ny", 1, 10, 0), StatusCheck::Critical,
         QStringLiteral(
             "TORVALEN CRITICAL - /b (x\u240Ay) in alert: 1 MB free, alert level 10 MB | "
             "'/b'=1MB;;10:;0;")},
        {"a carriage return by reference",
         "<resource><UNC>/c&#13;d</UNC><Description/><CurrentMB>7</CurrentMB>"
         "<AlertLevel>1</AlertLevel><status>-1</status></resource>",
         StatusCheck::Critical,
         QStringLiteral(
             "TORVALEN CRITICAL - /c\u240Dd cannot be measured | '/c\u240Dd'=7MB;;1:;0;")},
        {"tab, DEL, NEL and the Unicode separators",
         resource("/t\t\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "", 3, 1, 1), StatusCheck::Ok,
         QStringLiteral("TORVALEN OK - 1 resource(s) above their alert levels | "
                        "'/t\u2409\u2421\uFFFD\uFFFD\uFFFD'=3MB;;1:;0;")},
        {"two resources, bars and quotes",
         resource("/p|q", "d|e", 3, 1, 1) + resource("/it's", "", 4, 1, 0), StatusCheck::Critical,
         QStringLiteral("TORVALEN CRITICAL - /it's in alert: 4 MB free, alert level 1 MB | "
                        "'/p/q'=3MB;;1:;0; '/it''s'=4MB;;1:;0;")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusCheck::Result r =
            StatusCheck::evaluate(options(), received(document(c.resources)));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.line, c.line);
        for (const QChar ch : r.line)
            EXPECT_TRUE(ch.unicode() >= 0x20 && ch.unicode() != 0x7F &&
                        !(ch.unicode() >= 0x80 && ch.unicode() <= 0x9F) && ch.unicode() != 0x2028 &&
                        ch.unicode() != 0x2029)
                << int(ch.unicode());
        EXPECT_EQ(r.line.count(QLatin1Char('|')), 1);
    }
}

// Every form of host and port the check takes.
TEST(StatusCheckParse, TargetsOfEveryForm) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        quint16 port;
        bool hasPort;
    } cases[] = {
        {"fileserver", true, "fileserver", 111, false},
        {"fileserver:8111", true, "fileserver", 8111, true},
        {"fs.example.org:1", true, "fs.example.org", 1, true},
        {"192.0.2.7", true, "192.0.2.7", 111, false},
        {"192.0.2.7:65535", true, "192.0.2.7", 65535, true},
        {"[2001:db8::7]:8111", true, "2001:db8::7", 8111, true},
        {"[::1]", true, "::1", 111, false},
        // A bare IPv6 address is a host: its last group is no port.
        {"2001:db8::7:8111", true, "2001:db8::7:8111", 111, false},
        {"::1", true, "::1", 111, false},
        {"[fe80::1%eth0]:8111", true, "fe80::1%eth0", 8111, true},
        {"", false, "", 0, false},
        {":8111", false, "", 0, false},
        {"host:", false, "", 0, false},
        {"host:0", false, "", 0, false},
        {"host:65536", false, "", 0, false},
        {"host:http", false, "", 0, false},
        {"host:-1", false, "", 0, false},
        {"[::1", false, "", 0, false},
        {"[::1]8111", false, "", 0, false},
        {"[::1]:", false, "", 0, false},
        {"[]:8111", false, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString host;
        quint16 port = 0;
        bool hasPort = !c.hasPort;
        EXPECT_EQ(StatusCheck::parseTarget(QString::fromLatin1(c.text), &host, &port, &hasPort),
                  c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(host, QString::fromLatin1(c.host));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(hasPort, c.hasPort);
    }
}

// The verdict for each kind of answer and each threshold, and the perfdata ranges.
TEST(StatusCheckEvaluate, VerdictsAndThresholds) {
    const QByteArray fine = resource("/data", "Data", 500, 100, 1);
    const QByteArray low = resource("/low", "", 150, 100, 1);
    using Kind = StatusCheck::Answer::Kind;
    const struct {
        const char* name;
        Kind kind;
        QByteArray data;
        std::optional<qint64> warning, critical;
        StatusCheck::Code code;
        QString line;
    } cases[] = {
        {"ready",
         Kind::Received,
         "IBOKRUOK2",
         {},
         {},
         StatusCheck::Ok,
         "TORVALEN OK - agent at 127.0.0.1:8111 is ready; no poll cycle has ended since its "
         "status port opened"},
        {"no resources",
         Kind::Received,
         document(""),
         {},
         {},
         StatusCheck::Ok,
         "TORVALEN OK - agent at 127.0.0.1:8111 monitors no resources"},
        {"above every line", Kind::Received, document(fine + low), 100, 50, StatusCheck::Ok,
         "TORVALEN OK - 2 resource(s) above their alert levels | '/data'=500MB;100:;50:;0; "
         "'/low'=150MB;100:;50:;0;"},
        {"at the warning line", Kind::Received, document(fine + low), 150, 50, StatusCheck::Warning,
         "TORVALEN WARNING - /low 150 MB free (warning at 150 MB) | '/data'=500MB;150:;50:;0; "
         "'/low'=150MB;150:;50:;0;"},
        {"at the critical line", Kind::Received, document(fine + low), 600, 150,
         StatusCheck::Critical,
         "TORVALEN CRITICAL - /data (Data) 500 MB free (warning at 600 MB); /low 150 MB free "
         "(critical at 150 MB) | '/data'=500MB;600:;150:;0; '/low'=150MB;600:;150:;0;"},
        {"the agent's alert level as critical",
         Kind::Received,
         document(fine),
         {},
         {},
         StatusCheck::Ok,
         "TORVALEN OK - 1 resource(s) above their alert levels | '/data'=500MB;;100:;0;"},
        {"not measurable",
         Kind::Received,
         document(resource("/gone", "", 0, 10, -1)),
         {},
         {},
         StatusCheck::Critical,
         "TORVALEN CRITICAL - /gone cannot be measured | '/gone'=0MB;;10:;0;"},
        {"refused",
         Kind::Refused,
         {},
         {},
         {},
         StatusCheck::Critical,
         "TORVALEN CRITICAL - connection to 127.0.0.1:8111 refused: the agent closes its status "
         "port while a resource is in alert (or it is not running)"},
        {"timed out",
         Kind::TimedOut,
         {},
         {},
         {},
         StatusCheck::Unknown,
         "TORVALEN UNKNOWN - no answer from 127.0.0.1:8111 within 10 s"},
        {"too large",
         Kind::TooLarge,
         {},
         {},
         {},
         StatusCheck::Unknown,
         "TORVALEN UNKNOWN - the answer from 127.0.0.1:8111 is larger than 16 MB"},
        {"empty",
         Kind::Received,
         {},
         {},
         {},
         StatusCheck::Unknown,
         "TORVALEN UNKNOWN - empty answer from 127.0.0.1:8111"},
        {"not a document",
         Kind::Received,
         "HTTP/1.0 200 OK\r\n\r\n",
         {},
         {},
         StatusCheck::Unknown,
         "TORVALEN UNKNOWN - malformed answer from 127.0.0.1:8111: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusCheck::Options o = options();
        o.warningMB = c.warning;
        o.criticalMB = c.critical;
        StatusCheck::Answer a;
        a.kind = c.kind;
        a.data = c.data;
        const StatusCheck::Result r = StatusCheck::evaluate(o, a);
        EXPECT_EQ(r.code, c.code);
        if (c.line.endsWith(QLatin1Char('*')))
            EXPECT_TRUE(r.line.startsWith(c.line.chopped(1))) << r.line.toStdString();
        else
            EXPECT_EQ(r.line, c.line);
    }
}

// Documents that are not status documents are refused with the reason.
TEST(StatusCheckParse, MalformedDocuments) {
    const QByteArray one = resource("/a", "", 1, 1, 1);
    const struct {
        const char* name;
        QByteArray data;
        const char* why;  // the beginning of the reason
    } cases[] = {
        {"another root", "<other/>", "not a status document"},
        {"no root", "just text", "not a status document"},
        {"an unknown element", document("<item/>"), "unexpected element <item>"},
        {"an unknown field", document("<resource><Size>1</Size></resource>"),
         "unexpected element <Size>"},
        {"a field missing",
         document("<resource><UNC>/a</UNC><CurrentMB>1</CurrentMB>"
                  "<AlertLevel>1</AlertLevel></resource>"),
         "a resource without <status>"},
        {"a number that is none",
         document("<resource><UNC>/a</UNC><CurrentMB>x</CurrentMB>"
                  "<AlertLevel>1</AlertLevel><status>1</status>"
                  "</resource>"),
         "<CurrentMB> is not a number"},
        {"a number too large",
         document("<resource><UNC>/a</UNC><CurrentMB>99999999999999999999"
                  "</CurrentMB><AlertLevel>1</AlertLevel><status>1</status>"
                  "</resource>"),
         "<CurrentMB> is not a number"},
        {"an unknown status",
         document("<resource><UNC>/a</UNC><CurrentMB>1</CurrentMB>"
                  "<AlertLevel>1</AlertLevel><status>2</status></resource>"),
         "unknown status 2"},
        {"cut short", document(one).chopped(5), "the document is incomplete"},
        {"not well-formed", document("<resource><UNC>/a</CurrentMB></resource>"),
         "not well-formed"},
        {"data after the root", document(one) + "<more/>", "not well-formed"},
        {"text after the root", document(one) + "junk", "not well-formed"},
        {"a doctype with entities",
         "<!DOCTYPE torvalen [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
         "<torvalen><resource><UNC>&b;</UNC><CurrentMB>1</CurrentMB><AlertLevel>1</AlertLevel>"
         "<status>1</status></resource></torvalen>",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<StatusCheck::Resource> out;
        QString why;
        const bool ok = StatusCheck::parseDocument(c.data, &out, &why);
        if (*c.why == '\0') {
            // Either refused or read without expanding beyond the text: never a crash.
            if (ok) {
                EXPECT_LE(out.value(0).unc.size(), 1000);
            }
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(why.startsWith(QLatin1String(c.why))) << why.toStdString();
    }
    // White space after the root is fine.
    QList<StatusCheck::Resource> out;
    QString why;
    EXPECT_TRUE(StatusCheck::parseDocument(document(one) + "\r\n", &out, &why))
        << why.toStdString();
    EXPECT_EQ(out.size(), 1);
}

}  // namespace
