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
    centralWidget = new QWidget(this);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    label = new QLabel(centralWidget);
    label->setObjectName(QStringLiteral("label"));
    label->setGeometry(QRect(0, 0, 121, 51));
    setCentralWidget(centralWidget);
    retranslateUi();
}

void VeskUpdater::retranslateUi()
{
    setWindowTitle(QCoreApplication::translate("VeskUpdaterClass", "VeskUpdater", nullptr));
    label->setText(QCoreApplication::translate("VeskUpdaterClass", "正在更新Veskdesk", nullptr));
}
