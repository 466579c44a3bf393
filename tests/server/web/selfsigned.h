#pragma once
// A self-signed certificate for 127.0.0.1 and its key made by openssl, and a second key of its
// own, for the web side's tests and benchmark.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

struct Pem {
    QString certificate, key, otherKey;
    QString error;   // openssl's words when it failed; empty when every file was made
};

inline Pem makePem(const QString &dir, int limitMs = 120000)
{
    Pem p{dir + "/cert.pem", dir + "/key.pem", dir + "/other.pem", {}};
    const auto run = [&](const QStringList &args) {
        if (!p.error.isEmpty())
            return;
        QProcess o;
        o.start(QStringLiteral("openssl"), args);
        if (!o.waitForFinished(limitMs) || o.exitStatus() != QProcess::NormalExit || o.exitCode() != 0)
            p.error = QStringLiteral("openssl %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(o.readAllStandardError()));
    };
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "2", "-keyout", p.key,
         "-out", p.certificate});
    run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p.otherKey});
    return p;
}

} // namespace testsupport
