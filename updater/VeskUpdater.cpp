/*
 * Builds the updater's frameless window by hand in the form designer's style: a central widget
 * holding one label with the update message, its texts set through translate.
 */
#include "VeskUpdater.h"

#include <QCoreApplication>
#include <QLabel>
#include <QWidget>

VeskUpdater::VeskUpdater(QWidget* parent) : QMainWindow(parent)
{
    setupUi();
    setWindowFlags(Qt::FramelessWindowHint);
}

VeskUpdater::~VeskUpdater() = default;

void VeskUpdater::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("VeskUpdaterClass"));
    resize(115, 49);
    ui.centralWidget = new QWidget(this);
    ui.centralWidget->setObjectName(QStringLiteral("centralWidget"));
    ui.label = new QLabel(ui.centralWidget);
    ui.label->setObjectName(QStringLiteral("label"));
    ui.label->setGeometry(QRect(0, 0, 121, 51));
    setCentralWidget(ui.centralWidget);
    retranslateUi();
}

void VeskUpdater::retranslateUi()
{
    // Both texts go through the VeskUpdaterClass translation context, so a loaded translation
    // replaces them.
    setWindowTitle(QCoreApplication::translate("VeskUpdaterClass", "VeskUpdater", nullptr));
    ui.label->setText(QCoreApplication::translate("VeskUpdaterClass", "正在更新Veskdesk", nullptr));
}
