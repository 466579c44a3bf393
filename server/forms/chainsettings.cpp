#include "server/forms/chainsettings.h"

#include "platform/ini/inifile.h"
#include "server/base/texts.h"
#include "common/chain/sitename.h"
#include "server/chain/metrics.h"
#include "server/chain/shipper.h"
#include "server/forms/settingrules.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

namespace server {
namespace {

const QString kChain = QStringLiteral("CHAIN");

} // namespace

ChainSettingsBox::ChainSettingsBox(QWidget *parent) : QGroupBox(parent)
{
    setObjectName(QStringLiteral("grpChain"));
    ChainSite = new QLineEdit(this);
    ChainSite->setObjectName(QStringLiteral("ChainSite"));
    // No length limit of the box's own: a longer name read from the file is shown whole and
    // refused on Save with its length, never cut without a word.
    ChainConnection = new QLineEdit(this);
    ChainConnection->setObjectName(QStringLiteral("ChainConnection"));
    SiteLabel = new QLabel(this);
    ConnectionLabel = new QLabel(this);
    auto *form = new QFormLayout(this);
    form->addRow(SiteLabel, ChainSite);
    form->addRow(ConnectionLabel, ChainConnection);
    SiteLabel->setBuddy(ChainSite);
    ConnectionLabel->setBuddy(ChainConnection);
}

void ChainSettingsBox::Load(const ini::IniFile &config)
{
    hadSection_ = config.sectionExists(kChain);
    ChainSite->setText(config.readString(kChain, QStringLiteral("SITE"), QString()).trimmed());
    ChainConnection->setText(config.readString(kChain, QStringLiteral("CONNECTION"), QString()).trimmed());
    loaded_ = {ChainSite->text(), ChainConnection->text()};
}

void ChainSettingsBox::Translate(const common::InterfaceTexts &t)
{
    setTitle(t[tx::ch8]);
    SiteLabel->setText(t[tx::ch9]);
    ConnectionLabel->setText(t[tx::ch10]);
}

QWidget *ChainSettingsBox::Refused(const common::InterfaceTexts &t, QString &message)
{
    const QString site = ChainSite->text().trimmed(), connection = ChainConnection->text().trimmed();
    if (site.isEmpty() && connection.isEmpty())
        return nullptr; // off
    const QString siteField = fieldName(SiteLabel), connectionField = fieldName(ConnectionLabel);
    if (site.isEmpty() || connection.isEmpty()) {
        message = QString(t[tx::sr4]).arg(siteField, connectionField, site.isEmpty() ? siteField : connectionField);
        return site.isEmpty() ? ChainSite : ChainConnection;
    }
    if (site.size() > kMaxSiteLength) {
        message = QString(t[tx::sr6]).arg(siteField).arg(site.size());
        return ChainSite;
    }
    if (!chain::ValidSiteName(site)) {
        message = QString(t[tx::sr5]).arg(siteField);
        return ChainSite;
    }
    // libpq's own words stay out of the box: the start-up's log line gives them.
    const ConnectionFault fault = connectionFault(connection);
    switch (fault.kind) {
    case ConnectionFault::None:
        return nullptr;
    case ConnectionFault::Password:
        message = QString(t[tx::sr7]).arg(connectionField);
        break;
    case ConnectionFault::Unreadable:
        message = QString(t[tx::sr8]).arg(connectionField);
        break;
    case ConnectionFault::UnknownKey:
        message = QString(t[tx::sr9]).arg(connectionField, fault.key);
        break;
    case ConnectionFault::BadValue:
        message = QString(t[tx::sr10])
                      .arg(connectionField, fault.key, fault.value, fault.allowed.isEmpty() ? QString(t[tx::sr15]) : fault.allowed);
        break;
    }
    return ChainConnection;
}

bool ChainSettingsBox::Changed() const
{
    return loaded_ != QStringList{ChainSite->text(), ChainConnection->text()};
}

void ChainSettingsBox::Write(ini::IniFile &config) const
{
    if (!hadSection_ && !Changed())
        return;
    config.writeString(kChain, QStringLiteral("SITE"), ChainSite->text().trimmed());
    config.writeString(kChain, QStringLiteral("CONNECTION"), ChainConnection->text().trimmed());
}

} // namespace server
