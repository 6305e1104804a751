// The window's suites need one QApplication for the whole process.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication::setOrganizationName(QStringLiteral("Kelvane"));
    QApplication::setApplicationName(QStringLiteral("Kelvane MIDI Tests"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
