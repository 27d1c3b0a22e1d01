#include "support/test_internet.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QTest>

namespace tavrin::testing {

bool insideTestInternet() {
    return qEnvironmentVariable("TAVRIN_TEST_INTERNET") == QLatin1String("1");
}

QString pkiDir() {
    const QString fromEnv = qEnvironmentVariable("TAVRIN_TEST_PKI");
    return fromEnv.isEmpty() ? QStringLiteral(TAVRIN_TEST_PKI_DEFAULT) : fromEnv;
}

QString pkiFile(const QString& name) {
    return pkiDir() + QLatin1Char('/') + name;
}

QSslConfiguration serverTls(const QString& leaf) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const auto chain = QSslCertificate::fromPath(pkiFile(leaf + QStringLiteral(".crt")));
    QFile keyFile(pkiFile(leaf + QStringLiteral(".key")));
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot read the %1 certificate in %2").arg(leaf, pkiDir())),
                     __FILE__, __LINE__);
        return config;
    }
    QSslKey key(&keyFile, QSsl::Ec);
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

} // namespace tavrin::testing
