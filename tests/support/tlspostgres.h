#pragma once
// A PostgreSQL of the caller's own that takes TCP only with TLS: a certificate authority made
// here by openssl signs the server's certificate for the IP address 127.0.0.1, so that clients
// connect with sslmode=verify-full against the authority's certificate.
//
//     testsupport::Postgres pg({}, false);
//     const QString certs = testsupport::serveTls(pg);        // before start; "" when it failed
//     pg.start();
//     pg.tcpConninfo("chain") + " user=... password=... " + testsupport::verifyFull(certs)

#include "support/postgres.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <string>

namespace testsupport {

inline bool openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// name.crt and name.key in dir: an authority of its own.
inline bool makeAuthority(const QString &dir, const QString &name)
{
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                    name + ".key", "-out", name + ".crt"},
                   dir);
}

// server.crt and server.key in dir, signed by the authority ca for san ("IP:127.0.0.1").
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

// The authority "ca" and the server's certificate for 127.0.0.1 it signed, in the cluster's folder
// certs/, given to the server. The certificates' folder, "" when openssl failed.
inline QString serverCertificates(const Postgres &pg)
{
    const QString certs = QString::fromStdString(pg.folder()) + "/certs";
    if (!QDir().mkpath(certs) || !makeAuthority(certs, "ca") || !signServer(certs, "ca", "IP:127.0.0.1"))
        return {};
    for (const char *f : {"server.crt", "server.key"})
        pg.giveToServer((certs + "/" + f).toStdString(), 0600);
    ::chmod(certs.toLocal8Bit().constData(), 0755);
    return certs;
}

// Before pg starts: its certificates, TLS on, and TCP refused without it (the socket stays open,
// trusted). The certificates' folder, "" when openssl failed.
inline QString serveTls(Postgres &pg)
{
    const QString certs = serverCertificates(pg);
    if (certs.isEmpty())
        return {};
    pg.appendConf("ssl = on\nssl_cert_file = '" + (certs + "/server.crt").toStdString() + "'\nssl_key_file = '"
                  + (certs + "/server.key").toStdString() + "'\n");
    pg.writeHba("local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\nhost all all 127.0.0.1/32 reject\n");
    return certs;
}

// The connection string's words that ask for TLS checked against the authority authority.
inline std::string verifyFull(const QString &certs, const QString &authority = QStringLiteral("ca"))
{
    return "sslmode=verify-full sslrootcert=" + (certs + "/" + authority + ".crt").toStdString();
}

} // namespace testsupport
