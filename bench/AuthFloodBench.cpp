// Basic auth of the metrics endpoint under a password flood: guessing clients from 256 addresses,
// each sending a wrong password again as soon as it has its answer, against users with a bcrypt
// hash of the highest cost the agent takes (12). Prints the CPU the checks used (of one core)
// and how long a scraper's first, correct login waited, three times over the run. The checks run
// as in the agent (MetricsAuth, on its worker thread), without the HTTP and TLS layers. The
// scrapers come once every guessing address has failed at least once (a flood under way; the
// first guess of an address that was never seen ranks with a scraper's first login).
// Usage: bench_auth_flood [addresses (256)] [seconds (20)]

#include <crypt.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "servers/MetricsAuth.h"

using torvalen::servers::MetricsAuth;

namespace {

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

QByteArray bcrypt12(const QByteArray& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 12, nullptr, 0, salt, sizeof salt)) return {};
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.constData(), salt, data.get());
    return out ? QByteArray(out) : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int addresses = argc > 1 ? std::atoi(argv[1]) : 256;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    MetricsAuth auth;
    auth.setUsers({{QStringLiteral("prom"), bcrypt12("the right one")}});
    auto basic = [](const QByteArray& password) {
        return "Basic " + ("prom:" + password).toBase64();
    };
    // Guesser i sends on connection ids i, i + addresses, i + 2 * addresses, ...
    const QByteArray wrong = basic("guess");
    quint64 nextId = 0;
    QHash<quint64, int> guesserOf;
    auto guess = [&](int i) {
        const quint64 id = ++nextId;
        guesserOf.insert(id, i);
        auth.check(id, "10.0." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250),
                   wrong);
    };
    const QByteArray right = basic("the right one");
    quint64 scrapeId = 0;
    QElapsedTimer scrapeWait;
    int scrapes = 0;
    QObject::connect(&auth, &MetricsAuth::ready, [&](quint64 id) {
        if (id == scrapeId) {
            const bool ok = auth.check(id, "scraper", {}) == MetricsAuth::Verdict::Allowed;
            std::printf("  a scraper's first login (%s) waited %lld ms\n",
                        ok ? "allowed" : "DENIED", static_cast<long long>(scrapeWait.elapsed()));
            return;
        }
        const int i = guesserOf.take(id);
        auth.check(id, {}, {});  // takes the verdict
        guess(i);
    });
    for (int i = 0; i < addresses; ++i)
        guess(i);
    QElapsedTimer warmUp;
    warmUp.start();
    while (auth.failures() < quint64(addresses) && warmUp.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("  every address has failed once after %.1f s\n",
                double(warmUp.elapsed()) / 1000.0);
    const quint64 failuresBefore = auth.failures();
    const double cpuStart = cpuSeconds();
    QElapsedTimer run;
    run.start();
    // A new scraper (new credentials: no cache) at a third, two thirds and the end of the run.
    QTimer scraper;
    scraper.setInterval(seconds * 1000 / 3);
    QObject::connect(&scraper, &QTimer::timeout, [&] {
        if (++scrapes > 3) {
            scraper.stop();
            app.quit();
            return;
        }
        auth.setUsers({{QStringLiteral("prom"), bcrypt12("the right one")}});  // a fresh hash
        scrapeId = ++nextId + 1000000;
        scrapeWait.start();
        if (auth.check(scrapeId, "scraper", right) != MetricsAuth::Verdict::Pending)
            std::printf("  (the scraper's login was answered at once)\n");
    });
    scraper.start();
    std::printf("bench_auth_flood: %d guessing addresses, bcrypt cost 12, %d s\n", addresses,
                seconds);
    app.exec();
    const double cpu = cpuSeconds() - cpuStart;
    std::printf(
        "  CPU of the checks: %.1f s in %.1f s, %.0f%% of one core (budget %d%%, plus the "
        "scrapers' own checks and three hashes made by the bench); %llu failed logins\n",
        cpu, double(run.elapsed()) / 1000.0, 100.0 * cpu / (double(run.elapsed()) / 1000.0),
        MetricsAuth::kBudgetPercent,
        static_cast<unsigned long long>(auth.failures() - failuresBefore));
    return 0;
}
