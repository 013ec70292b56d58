#include "core/SetupModel.h"

#include <gtest/gtest.h>

#include "core/AgentContext.h"
#include "support/TestSupport.h"

using namespace torvalen;
using namespace torvalen::core;

namespace {

class SetupModelTest : public ::testing::Test {
protected:
    SetupModelTest() : ctx(t.env()) { ctx.config.ConfigLoad(); }
    test::TestEnv t;
    AgentContext ctx;
};

TEST_F(SetupModelTest, GridAndCaption) {
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.setup.caption(), "Torvalen ");
    EXPECT_EQ(ctx.setup.gridRows(), QStringList(20, QString()));
    ctx.Resources.ResourceAdd("/b", "", 7);
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.setup.caption(), "Torvalen (1 monitored resources)");
    EXPECT_EQ(ctx.setup.gridRows()[0], "/b\t\t7");  // not measured yet: empty free cell
    ctx.Resources.ResourceAdd("/a", "", 3);
    ctx.setup.RefreshGrid();  // sorts the table
    EXPECT_EQ(ctx.Resources.at(1).UNC, "/a");
    ctx.Resources[2].CurrentMB = 0;
    ctx.setup.RefreshGridRow(2);
    EXPECT_EQ(ctx.setup.gridRows()[1], "/b\t0\t7");
    EXPECT_EQ(ctx.setup.gridRows().size(), 20);
}

TEST_F(SetupModelTest, GridGrowsPastTwentyRows) {
    for (int i = 0; i < 25; ++i)
        ctx.Resources.ResourceAdd(QString("/r%1").arg(i, 2, 10, QChar('0')), "", i);
    ctx.setup.RefreshGrid();
    EXPECT_EQ(ctx.setup.gridRows().size(), 25);
}

TEST_F(SetupModelTest, FieldHandlers) {
    ctx.setup.setTxtInterval("45.5");
    EXPECT_EQ(ctx.config.PollInterval, 46);
    ctx.setup.setTxtInterval("5");  // no minimum here
    EXPECT_EQ(ctx.config.PollInterval, 5);
    ctx.setup.setTxtInterval("99999");  // too large: kept
    EXPECT_EQ(ctx.config.PollInterval, 5);
    ctx.setup.setTxtDefaultAlertLevel("250");
    ctx.setup.txtDefaultAlertLevelLostFocus();
    EXPECT_EQ(ctx.config.DefAlertValue, 250);
    ctx.setup.setTxtDefaultAlertLevel("25%");
    ctx.setup.txtDefaultAlertLevelLostFocus();
    EXPECT_EQ(ctx.config.DefAlertValue, 250);
    ctx.setup.setOptDefAlerttype(0);
    EXPECT_FALSE(ctx.config.DefAlertMB);  // changes only when the focus leaves
    ctx.setup.optDefAlerttypeLostFocus();
    EXPECT_TRUE(ctx.config.DefAlertMB);
    for (QChar c : QString("0123456789%"))
        EXPECT_TRUE(SetupModel::acceptDefaultAlertKey(c));
    for (QChar c : QString("a-. "))
        EXPECT_FALSE(SetupModel::acceptDefaultAlertKey(c));
    EXPECT_TRUE(SetupModel::acceptDefaultAlertKey(QChar(8)));
}

TEST_F(SetupModelTest, StatusBoxGrowsByLines) {
    ctx.setup.appendStatus("A");
    ctx.setup.appendStatus("B");
    ctx.setup.appendStatus("");
    EXPECT_EQ(ctx.setup.lblStatus(), "A\r\nB\r\n\r\n");
}

}  // namespace
