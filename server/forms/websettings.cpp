/*
 * Builds the group box for the [WEB] section: five input fields, each with a buddy label, and a
 * warning line under them. Load fills the fields from the INI file and records their shown texts
 * in loaded_. Changed compares the current texts with that record, and Write uses Changed so that
 * a file without [WEB] gains the section only once a field was edited. Refused checks the port
 * range, the address and the certificate and private key pairing, in that order, and returns the
 * first field that fails. The warning's visibility follows port, address and key edits through
 * updateWarning.
 */
#include "server/forms/websettings.h"

#include "common/widgets/settingbox.h"
#include "platform/ini/inifile.h"
#include "server/base/texts.h"
#include "server/forms/settingrules.h"

#include <QFormLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>

namespace server {
namespace {

const QString kWeb = QStringLiteral("WEB");

// Sets the object name and hands back the same pointer, so each field is created, named and stored
// in one statement.
template <class W>
W *named(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

} // namespace

WebSettingsBox::WebSettingsBox(QWidget *parent) : QGroupBox(parent)
{
    setObjectName(QStringLiteral("grpWeb"));
    // Created as a SettingBox with the range 0 to 65535 but stored as a QSpinBox; Refused casts it
    // back, which holds because it is only created here.
    WebPort = named(new common::SettingBox(this, 0, 65535), "WebPort");
    WebPort->setButtonSymbols(QAbstractSpinBox::NoButtons);
    WebAddress = named(new QLineEdit(this), "WebAddress");
    WebKey = named(new QLineEdit(this), "WebKey");
    // Typed in the clear, hidden once the box is left: the key also goes into the pages' addresses.
    WebKey->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    WebCertificate = named(new QLineEdit(this), "WebCertificate");
    WebPrivateKey = named(new QLineEdit(this), "WebPrivateKey");
    WebWarning = named(new QLabel(this), "WebWarning");
    WebWarning->setWordWrap(true);
    WebWarning->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold;"));
    PortLabel = new QLabel(this);
    AddressLabel = new QLabel(this);
    KeyLabel = new QLabel(this);
    CertificateLabel = new QLabel(this);
    PrivateKeyLabel = new QLabel(this);
    auto *form = new QFormLayout(this);
    form->addRow(PortLabel, WebPort);
    form->addRow(AddressLabel, WebAddress);
    form->addRow(KeyLabel, WebKey);
    form->addRow(CertificateLabel, WebCertificate);
    form->addRow(PrivateKeyLabel, WebPrivateKey);
    form->addRow(WebWarning);
    PortLabel->setBuddy(WebPort);
    AddressLabel->setBuddy(WebAddress);
    KeyLabel->setBuddy(WebKey);
    CertificateLabel->setBuddy(WebCertificate);
    PrivateKeyLabel->setBuddy(WebPrivateKey);
    // Only these three fields feed the warning, because updateWarning reads nothing else.
    connect(WebPort, &QSpinBox::valueChanged, this, &WebSettingsBox::updateWarning);
    connect(WebAddress, &QLineEdit::textChanged, this, &WebSettingsBox::updateWarning);
    connect(WebKey, &QLineEdit::textChanged, this, &WebSettingsBox::updateWarning);
}

void WebSettingsBox::Load(const ini::IniFile &config)
{
    hadSection_ = config.sectionExists(kWeb);
    // A missing or non-numeric PORT becomes 0 through toInt.
    WebPort->setValue(config.readString(kWeb, QStringLiteral("PORT"), QStringLiteral("0")).trimmed().toInt());
    WebAddress->setText(config.readString(kWeb, QStringLiteral("ADDRESS"), QString()).trimmed());
    // The key is not trimmed: spaces around it stay part of the key, and Write writes them back.
    WebKey->setText(config.readString(kWeb, QStringLiteral("KEY"), QString()));
    WebCertificate->setText(config.readString(kWeb, QStringLiteral("CERTIFICATE"), QString()).trimmed());
    WebPrivateKey->setText(config.readString(kWeb, QStringLiteral("PRIVATEKEY"), QString()).trimmed());
    // The record is taken from the widgets after they are set, not from the file, so Changed
    // compares like with like: a PORT of " 8080 " is shown as 8080 and does not count as a change.
    loaded_ = {WebPort->text(), WebAddress->text(), WebKey->text(), WebCertificate->text(), WebPrivateKey->text()};
    // Setting a field to the value it already has emits no signal, so the warning is brought up to
    // date here as well.
    updateWarning();
}

void WebSettingsBox::Translate(const common::InterfaceTexts &t)
{
    setTitle(t[tx::wb10]);
    PortLabel->setText(t[tx::wb11]);
    AddressLabel->setText(t[tx::wb12]);
    KeyLabel->setText(t[tx::wb13]);
    CertificateLabel->setText(t[tx::wb14]);
    PrivateKeyLabel->setText(t[tx::wb15]);
    WebWarning->setText(t[tx::wb16]);
}

QWidget *WebSettingsBox::Refused(const common::InterfaceTexts &t, QString &message)
{
    auto *port = static_cast<common::SettingBox *>(WebPort);
    // The bounds in the message match the range the constructor gives the box.
    if (!port->inRange()) {
        message = QString(t[tx::st30]).arg(fieldName(PortLabel), QStringLiteral("0"), QStringLiteral("65535"));
        return WebPort;
    }
    const QString address = WebAddress->text().trimmed();
    // An empty address passes; otherwise it must parse as an IPv4 or IPv6 address, so a host name
    // such as "localhost" is refused.
    if (!address.isEmpty() && QHostAddress(address).isNull()) {
        message = QString(t[tx::sr12]).arg(fieldName(AddressLabel));
        return WebAddress;
    }
    // Both set or both empty passes. With a certificate but no private key, the private key field
    // is returned and is also named as the empty one in the message.
    if (WebCertificate->text().trimmed().isEmpty() != WebPrivateKey->text().trimmed().isEmpty()) {
        QLineEdit *empty = WebCertificate->text().trimmed().isEmpty() ? WebCertificate : WebPrivateKey;
        message = QString(t[tx::sr11])
                      .arg(fieldName(CertificateLabel), fieldName(PrivateKeyLabel),
                           fieldName(empty == WebCertificate ? CertificateLabel : PrivateKeyLabel));
        return empty;
    }
    return nullptr;
}

bool WebSettingsBox::Changed() const
{
    // Same order as the record built in Load.
    return loaded_ != QStringList{WebPort->text(), WebAddress->text(), WebKey->text(), WebCertificate->text(),
                                  WebPrivateKey->text()};
}

void WebSettingsBox::Write(ini::IniFile &config) const
{
    // A file that had no [WEB] and whose fields were not edited stays without the section. Once
    // the section existed, it is rewritten in full on every save.
    if (!hadSection_ && !Changed())
        return;
    // The spin box's number is written, not its text.
    config.writeString(kWeb, QStringLiteral("PORT"), QString::number(WebPort->value()));
    config.writeString(kWeb, QStringLiteral("ADDRESS"), WebAddress->text().trimmed());
    config.writeString(kWeb, QStringLiteral("KEY"), WebKey->text());
    config.writeString(kWeb, QStringLiteral("CERTIFICATE"), WebCertificate->text().trimmed());
    config.writeString(kWeb, QStringLiteral("PRIVATEKEY"), WebPrivateKey->text().trimmed());
}

void WebSettingsBox::updateWarning()
{
    WebWarning->setVisible(WebPort->value() > 0 && WebKey->text().isEmpty() && WebAddress->text().trimmed().isEmpty());
}

} // namespace server
