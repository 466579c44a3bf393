#pragma once
// The [CHAIN] part of the settings dialog: the site's name and the chain database's connection
// string (never its password, which belongs in libpq's password file). The dialog loads it,
// checks it and writes it with its other settings.

#include "common/language.h"

#include <QGroupBox>

class QLabel;
class QLineEdit;

namespace ini {
class IniFile;
}

namespace server {

class ChainSettingsBox : public QGroupBox {
    Q_OBJECT
public:
    explicit ChainSettingsBox(QWidget *parent = nullptr);

    QLineEdit *ChainSite, *ChainConnection;
    QLabel *SiteLabel, *ConnectionLabel;

    void Load(const ini::IniFile &config);
    void Translate(const common::InterfaceTexts &texts);
    static constexpr int kMaxSiteLength = 32;
    // The field at fault with its message, or nothing.
    QWidget *Refused(const common::InterfaceTexts &texts, QString &message);
    // Writes [CHAIN] when it is or was set up; a file without the section keeps none.
    void Write(ini::IniFile &config) const;
    bool Changed() const;

private:
    QStringList loaded_;
    bool hadSection_ = false;
};

} // namespace server
