#include <QCoreApplication>
#include <QTextStream>

#include "core/AgentContext.h"
#include "mail/MailSubsystem.h"
#include "platform/LinuxEnv.h"

// Loads the configuration of this installation and measures every resource once.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    torvalen::platform::LinuxEnv env;
    torvalen::core::AgentContext ctx(env);
    torvalen::mail::MailSubsystem mail(ctx);  // mail settings load with the configuration
    ctx.config.ConfigLoad();
    QTextStream out(stdout);
    out << "Torvalen 3.5.5 in " << env.applicationFolder() << "\n";
    for (int i = 1; i <= ctx.Resources.count(); ++i) {
        const auto& e = ctx.Resources.at(i);
        out << e.UNC << "\t" << ctx.probe.MeasureResource(e) << " MB free\talert at "
            << e.AlertLevel << " MB\n";
    }
    return 0;
}
