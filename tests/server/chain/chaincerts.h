#pragma once
// Certificates for a test's PostgreSQL, made by openssl: authorities of the test's own, and the
// server's certificate one of them signed.

#include "support/postgres.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace chaintest {

inline bool openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// name.crt/name.key: a self-signed authority.
inline bool makeAuthority(const QString &dir, const QString &name)
{
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                    name + ".key", "-out", name + ".crt"},
                   dir);
}

// server.crt/server.key signed by the authority ca for san ("IP:127.0.0.1").
inline bool signServer(const QString &dir, const QString &ca, const QString &san)
{
    QFile ext(QDir(dir).filePath("ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write(("subjectAltName=" + san + "\n").toUtf8());
    ext.close();
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=chain", "-keyout", "server.key", "-out", "server.csr"}, dir)
           && openssl({"x509", "-req", "-in", "server.csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
                       "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt"},
                      dir);
}

// pg's folder certs/: the authority ca.crt and the server's certificate for 127.0.0.1 it signed,
// server.crt and server.key, given to the server. The folder; empty when openssl failed.
inline QString serverCertificates(const testsupport::Postgres &pg)
{
    const QString certs = QString::fromStdString(pg.folder()) + "/certs";
    QDir().mkpath(certs);
    if (!makeAuthority(certs, "ca") || !signServer(certs, "ca", "IP:127.0.0.1"))
        return {};
    for (const char *f : {"server.crt", "server.key"})
        pg.giveToServer((certs + "/" + f).toStdString(), 0600);
    ::chmod(certs.toLocal8Bit().constData(), 0755);
    return certs;
}

} // namespace chaintest
