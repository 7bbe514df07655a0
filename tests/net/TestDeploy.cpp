#include "TestDeploy.h"

#include "DeploySettings.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>

void TestDeploy::write(quint16 port, const QByteArray& rsaModulus)
{
    // A new name each time: QSettings caches a file by path, size and modification time,
    // and a rewrite of the same size within the clock's granularity would read stale.
    static int counter = 0;
    const QString name = QStringLiteral("deploy-%1.ini").arg(++counter);
    const QString path = QDir(TestEnvironment::home()).filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray text = "[chat]\nhost=127.0.0.1\nport=" + QByteArray::number(port) + "\n";
    if (!rsaModulus.isEmpty())
        text += "rsa_modulus=" + rsaModulus + "\n";
    file.write(text);
    file.close();
    qputenv("VESK_DEPLOY_INI", QFile::encodeName(path));
    DeploySettings::instance().reload();
}
