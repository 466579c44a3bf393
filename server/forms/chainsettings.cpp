#include "server/forms/chainsettings.h"

#include "platform/ini/inifile.h"
#include "server/base/texts.h"
#include "common/chain/sitename.h"
#include "server/chain/metrics.h"
#include "server/chain/shipper.h"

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
    ChainSite->setMaxLength(32);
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
    if (site.isEmpty() || connection.isEmpty()) {
        message = t[tx::ch7];
        return site.isEmpty() ? ChainSite : ChainConnection;
    }
    if (!chain::ValidSiteName(site)) {
        message = t[tx::ch5];
        return ChainSite;
    }
    if (const QString problem = chain::ConnectionProblem(connection); !problem.isEmpty()) {
        message = problem == QLatin1String("password") ? QString(t[tx::ch6]) : problem;
        return ChainConnection;
    }
    return nullptr;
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
