#pragma once
// The [WEB] part of the settings dialog: the halls page's port, address, key and HTTPS files,
// and the warning that a page without a key on every address is open to the whole network.
// The dialog loads it, checks it and writes it with its other settings.

#include "common/language.h"

#include <QGroupBox>

class QLabel;
class QLineEdit;
class QSpinBox;

namespace ini {
class IniFile;
}

namespace server {

class WebSettingsBox : public QGroupBox {
    Q_OBJECT
public:
    explicit WebSettingsBox(QWidget *parent = nullptr);

    QSpinBox *WebPort;
    QLineEdit *WebAddress, *WebKey, *WebCertificate, *WebPrivateKey;
    QLabel *WebWarning;
    QLabel *PortLabel, *AddressLabel, *KeyLabel, *CertificateLabel, *PrivateKeyLabel;

    void Load(const ini::IniFile &config);
    void Translate(const common::InterfaceTexts &texts);
    // The field at fault with its message, or nothing.
    QWidget *Refused(const common::InterfaceTexts &texts, QString &message);
    // Writes [WEB] when the page is or was set up; a file without the section keeps none.
    void Write(ini::IniFile &config) const;
    // Whether the values differ from those loaded.
    bool Changed() const;

private:
    void updateWarning();
    QStringList loaded_;
    bool hadSection_ = false;
};

} // namespace server
