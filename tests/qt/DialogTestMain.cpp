// The dialog tests run in one Qt application, as a host with its own widgets would.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // No display is needed: the widgets render offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
