/*
 * Writes and reads the service's status file. format emits the JSON by hand, key by key, escaping
 * strings through appendJsonString. parse reads it back with QJsonDocument into an AgentReport
 * whose cycle stays empty when the file says null. Because a reading keeps only None or Other as
 * its error, parse also keeps each resource's reason text in a separate list.
 */
#include "core/AgentReport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/MeasurementReasons.h"
#include "platform/JsonEventLog.h"

namespace torvalen::core {

const char* const AgentReport::kFileName = "agent-status.json";

namespace {

// Writes only the quoted key and its colon; the caller appends the value and the comma before the
// next key.
void field(QByteArray& out, const char* name) {
    out += '"';
    out += name;
    out += "\":";
}

const char* boolWord(bool b) {
    return b ? "true" : "false";
}

}  // namespace

QByteArray AgentReport::format() const {
    QByteArray out;
    // A size guess of 128 bytes for the fixed fields plus 192 per resource, so a cycle with three
    // resources reserves 704 bytes.
    out.reserve(128 + (cycle ? cycle->resources.size() * 192 : 0));
    out += '{';
    field(out, "pid");
    out += QByteArray::number(pid);
    out += ',';
    field(out, "startedMs");
    out += QByteArray::number(startedMs);
    out += ',';
    field(out, "cycle");
    // Without a cycle the object closes here, followed by a line break, and no cycle fields are
    // written.
    if (!cycle) {
        out += "null}\n";
        return out;
    }
    const CycleReport& c = *cycle;
    out += '{';
    field(out, "endedMs");
    out += QByteArray::number(c.endedMs);
    out += ',';
    field(out, "durationMs");
    out += QByteArray::number(c.durationMs);
    out += ',';
    field(out, "alertMailMs");
    out += QByteArray::number(c.alertMailMs);
    out += ',';
    field(out, "alertMailSent");
    out += boolWord(c.alertMailOk);
    out += ',';
    field(out, "resources");
    out += '[';
    for (qsizetype i = 0; i < c.resources.size(); ++i) {
        const ResourceReading& r = c.resources[i];
        if (i > 0) out += ',';
        // Each resource object starts on a new line, after the comma that separates it from the
        // previous one.
        out += "\n{";
        field(out, "path");
        platform::appendJsonString(out, r.unc);
        out += ',';
        field(out, "description");
        platform::appendJsonString(out, r.description);
        out += ',';
        field(out, "alertMB");
        out += QByteArray::number(r.alertLevelMB);
        out += ',';
        field(out, "freeMB");
        out += QByteArray::number(r.currentMB);
        out += ',';
        field(out, "freeBytes");
        out += QByteArray::number(r.freeBytes);
        out += ',';
        field(out, "totalBytes");
        out += QByteArray::number(r.totalBytes);
        out += ',';
        field(out, "inAlert");
        out += boolWord(r.inAlert);
        out += ',';
        field(out, "reason");
        // A measured resource gets an empty reason, and parse relies on that emptiness to tell
        // None from Other.
        platform::appendJsonString(
            out, r.measured() ? QString() : MeasurementReasons::reasonText(r.error, r.unc));
        // Only discovered resources carry this key; parse reads its absence as false.
        if (r.discovered) {
            out += ',';
            field(out, "discovered");
            out += "true";
        }
        out += '}';
    }
    out += "]}}\n";
    return out;
}

bool AgentReport::parse(const QByteArray& data, AgentReport* out, QString* why) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // Malformed input reports Qt's parse message. Valid JSON that is an array or a scalar reports
    // that it is not an object.
    if (!doc.isObject()) {
        *why = error.error != QJsonParseError::NoError ? error.errorString()
                                                       : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    // pid must be a number and cycle must be present, though cycle may be null.
    if (!o.value(QLatin1String("pid")).isDouble() || !o.contains(QLatin1String("cycle"))) {
        *why = QStringLiteral("no pid or cycle");
        return false;
    }
    AgentReport r;
    r.pid = o.value(QLatin1String("pid")).toInteger();
    r.startedMs = o.value(QLatin1String("startedMs")).toInteger();
    const QJsonValue cycle = o.value(QLatin1String("cycle"));
    if (cycle.isObject()) {
        const QJsonObject c = cycle.toObject();
        CycleReport report;
        report.endedMs = c.value(QLatin1String("endedMs")).toInteger();
        report.durationMs = c.value(QLatin1String("durationMs")).toInteger();
        report.alertMailMs = c.value(QLatin1String("alertMailMs")).toInteger();
        report.alertMailOk = c.value(QLatin1String("alertMailSent")).toBool();
        for (const QJsonValue& v : c.value(QLatin1String("resources")).toArray()) {
            const QJsonObject e = v.toObject();
            ResourceReading reading;
            reading.unc = e.value(QLatin1String("path")).toString();
            reading.description = e.value(QLatin1String("description")).toString();
            reading.alertLevelMB =
                static_cast<qint32>(e.value(QLatin1String("alertMB")).toInteger());
            // A missing freeMB reads as -1, the same value format writes for an unmeasured
            // resource.
            reading.currentMB = static_cast<qint32>(e.value(QLatin1String("freeMB")).toInteger(-1));
            reading.freeBytes =
                static_cast<quint64>(e.value(QLatin1String("freeBytes")).toInteger());
            reading.totalBytes =
                static_cast<quint64>(e.value(QLatin1String("totalBytes")).toInteger());
            reading.inAlert = e.value(QLatin1String("inAlert")).toBool();
            reading.discovered = e.value(QLatin1String("discovered")).toBool();
            // The reason's words are kept in the description of the reading's error.
            reading.error = e.value(QLatin1String("reason")).toString().isEmpty()
                                ? platform::VolumeError::None
                                : platform::VolumeError::Other;
            report.resources.append(reading);
            r.reasons.append(e.value(QLatin1String("reason")).toString());
        }
        r.cycle = report;
    } else if (!cycle.isNull()) {
        *why = QStringLiteral("the cycle is neither null nor an object");
        return false;
    }
    *out = r;
    return true;
}

}  // namespace torvalen::core
