#include "reports/masters/masterform.h"

#include "common/functions.h"
#include "common/widgets/letters.h"
#include "common/widgets/dialogs.h"
#include "common/widgets/modal.h"
#include "common/widgets/placement.h"
#include "platform/db/sql.h"
#include "platform/help/help.h"
#include "platform/ini/inifile.h"
#include "reports/app/chainsetting.h"
#include "reports/app/formwait.h"
#include "reports/app/mainform.h"
#include "reports/app/namedialogs.h"
#include "reports/app/reportfile.h"
#include "reports/app/texts.h"
#include "reports/engine/entries.h"
#include "reports/engine/run.h"
#include "reports/export/reportexport.h"
#include "reports/masters/filterlists.h"
#include "reports/masters/periodboxes.h"
#include "reports/masters/masterreport.h"
#include "reports/masters/masterreport2.h"
#include "reports/masters/masteroccupancy.h"
#include "reports/preview/reportview.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <memory>

namespace reports {

namespace {

bool doorKind(int kind)
{
    return kind == 1 || kind == 3;
}

// The door items "NN:D: name" or the hall items "HH: name" (hall "99" left out) of the directory;
// a directory that cannot be read gives none.
QStringList directoryItems(const QString &dir, int kind)
{
    QStringList items;
    try {
        db::Database base(dir, db::Access::ReadAndSum);
        db::Query q(base);
        const auto field = [&q](const char *name) { return q.fieldByName(QString::fromLatin1(name)).asString(); };
        if (doorKind(kind)) {
            q.setSql(QStringLiteral("SELECT * FROM SP_DOOR ORDER BY NUM_COUNT, NUM_DOOR"));
            for (q.open(); !q.eof(); q.next()) {
                items << common::PadLeft(field("NUM_COUNT"), 2, u'0') + u':' + field("NUM_DOOR") + QStringLiteral(": ")
                             + field("NAME_DOOR");
            }
        }
        else {
            q.setSql(QStringLiteral("SELECT * FROM SP_AREA ORDER BY NUM_AREA"));
            for (q.open(); !q.eof(); q.next()) {
                if (field("NUM_AREA") != QStringLiteral("99"))
                    items << field("NUM_AREA") + QStringLiteral(": ") + field("NAME_AREA");
            }
        }
    } catch (const db::DbError &) {
        // Passed over: no items, and the master says the directories are to be filled.
    }
    return items;
}

// How many names of one door number, and sites of one name, an item shows.
constexpr qsizetype kNamesShown = 2, kSitesShown = 2;

} // namespace

WaitWindow::WaitWindow(const QString &message, const QString &cancel, QWidget *owner) : window_(new TFormWait(owner))
{
    FormWait = window_;
    window_->lbl->setText(message);
    window_->btnCancel->setText(cancel);
    window_->lblTime->setText(QStringLiteral("00:00:00"));
    window_->Timer1->start();
    window_->show();
}

bool WaitWindow::cancelled() const
{
    return window_ && window_->CancelFlag;
}

void WaitWindow::say(const QString &message)
{
    if (window_ && window_->lbl->text() != message) {
        window_->lbl->setText(message);
        window_->fitText();
    }
}

void WaitWindow::end()
{
    if (!window_)
        return;
    window_->Timer1->stop();
    window_->close();
    if (FormWait == window_)
        FormWait = nullptr;
    delete std::exchange(window_, nullptr);
}

NoDirectoryData::NoDirectoryData(const QString &message) : std::runtime_error(message.toStdString()), message_(message)
{
}

MasterEnvironment masterEnvironment(const TMainForm &main)
{
    return {&main.InterfaceTexts, main.DatabaseDir, main.ReportFilePath(), main.ConfigPath()};
}

QString chainOf(const MasterEnvironment &env)
{
    if (env.configFile.isEmpty())
        return QString();
    try {
        return chainConnection(ini::IniFile(env.configFile));
    } catch (const ini::IniError &) {
        return QString();   // settings that cannot be read: the database folder, as at start
    }
}

MasterForm::MasterForm(const MasterEnvironment &env, const std::optional<Report> &saved, const QString &name, int kind,
                       QWidget *owner)
    : QDialog(owner), ReportType(kind), ReportName(saved ? name : QString()), IsNew(!saved), env_(env)
{
    if (saved) {
        Settings = *saved;
    }
    else {
        Settings.type = qint16(kind);
    }
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // The occupancy report chooses halls alone: no direction, split or other filter.
    const bool occupancy = kind == kOccupancyKind;
    Lists = new FilterLists(*env_.texts, doorKind(kind), this, occupancy);
    chkShowNullValue = new QCheckBox(text(tx::vp34), this);
    chkShowNullValue->setObjectName(QStringLiteral("chkShowNullValue"));
    chkShowNullValue->setChecked(true);
    chkShowNullValue->setVisible(!occupancy);
    const auto button = [this](const char *objectName, const QString &caption) {
        auto *b = new QPushButton(caption, this);
        b->setObjectName(QString::fromLatin1(objectName));
        b->setAutoDefault(false);
        // The caption whole with the style's margins, also where the style's hint is narrower.
        const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(caption) + 2 * margin);
        return b;
    };
    btnView = button("btnView", text(tx::vp15));
    btnSave = button("btnSave", text(tx::vp17));
    RzButton4 = button("RzButton4", text(tx::vp18));
    connect(btnView, &QPushButton::clicked, this, &MasterForm::btnViewClick);
    connect(btnSave, &QPushButton::clicked, this, &MasterForm::btnSaveClick);
    connect(RzButton4, &QPushButton::clicked, this, &MasterForm::RzButton4Click);
    // Alt letters for the buttons and boxes, the three buttons' first.
    common::lettersOnShow(this, {btnView, btnSave, RzButton4});
    // F1 from whichever control has the focus (a spin box keeps the key's release to itself).
    auto *f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, &MasterForm::FormKeyUp);

    chain_ = chainOf(env_);
    // a chain that cannot answer refuses the master with its fault: never a folder's master
    QStringList tips;
    const QStringList items = chain_.isEmpty() ? directoryItems(env_.databaseDir, kind) : readChain(kind, &tips);
    if (items.isEmpty())
        throw NoDirectoryData(text(tx::er28));
    Lists->setDoorItems(items, tips);
    connect(Lists, &FilterLists::sitesChanged, this, [this] {
        if (!siteItems_.empty()) {
            QStringList newTips;
            const QStringList newItems = chainItems(&newTips);
            Lists->setDoorItems(newItems, newTips);
        }
    });
    if (saved) {
        btnSave->setEnabled(false);
        btnSave->hide();
    }
}

MasterForm::~MasterForm() = default;

QStringList MasterForm::readChain(int kind, QStringList *tips)
{
    const std::unique_ptr<ReportSource> source = reportSource(env_.databaseDir, chain_, {}, engineTexts(*env_.texts));
    SiteSource &chain = *source->sites();
    QStringList sites;
    try {
        sites = chain.siteNames();
        if (doorKind(kind)) {
            for (const SiteSource::SiteDoor &d : chain.doors())
                siteItems_.push_back({d.site, d.controller + u':' + d.door, d.name});
        } else {
            // hall 99 (the controllers' start events) left out, as the folder's list leaves it
            for (const SiteSource::SiteHall &h : chain.siteHalls()) {
                if (h.hall.number != QLatin1String("99"))
                    siteItems_.push_back({h.site, h.hall.number, h.hall.name});
            }
        }
    } catch (const SourceError &e) {
        throw NoDirectoryData(e.message());
    }
    Lists->setSiteItems(sites);
    return chainItems(tips);
}

QStringList MasterForm::chainItems(QStringList *tips) const
{
    // One item a door or hall number: an entry keys that number in each site a run covers. It is
    // named with each site's name for it: "01:1: Главный (north, south); Вход (east)".
    const QStringList listed = FilterLists::entries(Lists->listSite);
    std::map<QString, std::vector<std::pair<QString, QStringList>>> byKey;
    for (const SiteItem &i : siteItems_) {
        if (!listed.isEmpty() && !listed.contains(i.site))
            continue;
        auto &names = byKey[i.key];
        const auto same = std::find_if(names.begin(), names.end(), [&](const auto &n) { return n.first == i.name; });
        if (same == names.end())
            names.push_back({i.name, {i.site}});
        else
            same->second << i.site;
    }
    QStringList out;
    for (auto &[key, names] : byKey) {
        // the name most sites give first; the rest in the sites' order
        std::stable_sort(names.begin(), names.end(),
                         [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
        QStringList parts, whole;
        for (const auto &[name, sites] : names)
            whole << QStringLiteral("<p>%1: %2</p>").arg((name.isEmpty() ? key : name).toHtmlEscaped(),
                                                         sites.join(QStringLiteral(", ")).toHtmlEscaped());
        if (tips)
            *tips << whole.join(QString());
        for (const auto &[name, sites] : names) {
            if (parts.size() == kNamesShown) {
                parts << QStringLiteral("...");
                break;
            }
            QStringList shown = sites.mid(0, kSitesShown);
            if (sites.size() > kSitesShown)
                shown << QStringLiteral("+%1").arg(sites.size() - kSitesShown);
            parts << (name.isEmpty() ? QString() : name + u' ') + u'(' + shown.join(QStringLiteral(", ")) + u')';
        }
        // an entry holds kEntryWidth characters with its direction (an occupancy hall's is kept
        // too): the names cut, the number kept
        out << fitLabel(key + QStringLiteral(": "), parts.join(QStringLiteral("; ")), QString(), kEntryWidth - 2);
    }
    return out;
}

QString MasterForm::text(int key) const
{
    return (*env_.texts)[key];
}

void MasterForm::compact(QCheckBox *box)
{
    box->setStyleSheet(QStringLiteral("QCheckBox { spacing: 3px; }"));
}

void MasterForm::arrange(QHBoxLayout *periodRow, const QList<QWidget *> &periodOrder)
{
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnView);
    buttons->addWidget(btnSave);
    buttons->addWidget(RzButton4);
    periodRow->setSpacing(kSpacing);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    layout->addLayout(periodRow);
    layout->addWidget(Lists, 1);
    layout->addLayout(buttons);
    compact(chkShowNullValue);
    for (QCheckBox *box : findChildren<QCheckBox *>())
        compact(box);

    const QList<QWidget *> order = periodOrder + Lists->tabOrder() + QList<QWidget *>{btnView, btnSave, RzButton4};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    // The keyboard starts at the first row, not at the first button.
    order.first()->setFocus();
}

bool MasterForm::checkMonths(const QComboBox *monthFrom, const QSpinBox *yearFrom, const QComboBox *monthTo,
                             const QSpinBox *yearTo)
{
    const QDate start = firstOfMonth(monthFrom, yearFrom);
    const QDate end = firstOfMonth(monthTo, yearTo);
    const auto fieldError = [this](int bound) {
        common::ShowError(text(tx::er03) + QStringLiteral(" '") + text(tx::vp1) + u' ' + text(bound) + QStringLiteral("'."), this);
        return false;
    };
    if (!start.isValid())
        return fieldError(tx::vp2);
    if (!end.isValid())
        return fieldError(tx::vp3);
    if (end < start) {
        common::ShowError(text(tx::er31), this);
        return false;
    }
    return true;
}

void MasterForm::makeExclusive(const QList<QCheckBox *> &boxes)
{
    // Mouse and keyboard alike: a box checked or cleared by the user leaves no other checked.
    for (QCheckBox *box : boxes) {
        connect(box, &QCheckBox::clicked, this, [box, boxes] {
            for (QCheckBox *other : boxes) {
                if (other != box)
                    other->setChecked(false);
            }
        });
    }
}

void MasterForm::restoreLists(const Report &r)
{
    chkShowNullValue->setChecked(r.nullValue);
    Lists->chkRazdDoor->setChecked(r.razdDoorArea);
    Lists->chkRazdWeekDay->setChecked(r.razdWeekdays);
    Lists->chkRazdDay->setChecked(r.razdDays);
    Lists->chkRazdTime->setChecked(r.razdTimes);
    FilterLists::setEntries(Lists->listTime, r.times);
    FilterLists::setEntries(Lists->listDay, r.days);
    FilterLists::setEntries(Lists->listDoor, r.doorArea);
    Lists->setWeekdayNumbers(r.weekdays);
    if (Lists->sitesShown()) {
        FilterLists::setEntries(Lists->listSite, r.sites);
        Lists->chkRazdSite->setChecked(r.razdSites && ReportType != kOccupancyKind);
    }
}

void MasterForm::takeLists(Report &r) const
{
    r.razdDoorArea = Lists->chkRazdDoor->isChecked();
    r.razdWeekdays = Lists->chkRazdWeekDay->isChecked();
    r.razdDays = Lists->chkRazdDay->isChecked();
    r.razdTimes = Lists->chkRazdTime->isChecked();
    r.nullValue = chkShowNullValue->isChecked();
    // An empty list stays empty: the engine takes it for the whole range.
    r.doorArea = FilterLists::entries(Lists->listDoor);
    r.weekdays = Lists->weekdayNumbers();
    r.days = FilterLists::entries(Lists->listDay);
    r.times = FilterLists::entries(Lists->listTime);
    // a folder source keeps a definition's sites as they were: it is one site
    if (Lists->sitesShown()) {
        r.sites = FilterLists::entries(Lists->listSite);
        r.razdSites = ReportType != kOccupancyKind && Lists->chkRazdSite->isChecked();
    }
}

void MasterForm::snapshot()
{
    takeLists(Settings);
    takeControls(Settings);
}

// --- The run ------------------------------------------------------------------------------------

void MasterForm::btnViewClick()
{
    if (computing_)
        return;
    if (!ValidateInput(true))
        return;
    ++runs_;
    computing_ = true;
    // View and save wait while the run computes. The keyboard rests on the master itself
    // meanwhile, not on the next button Qt would pass it to, Exit: a key meant for the next run
    // must never close the master.
    const QPointer<QWidget> hadFocus = focusWidget();
    if (hadFocus == btnView || hadFocus == btnSave)
        setFocus(Qt::OtherFocusReason);
    btnView->setEnabled(false);
    btnSave->setEnabled(false);
    // Once the run has computed (its preview about to show, or ended otherwise) the master is
    // usable again, the focus where the user left it unless put elsewhere meanwhile.
    const auto computed = [this, hadFocus] {
        if (!std::exchange(computing_, false))
            return;
        btnView->setEnabled(true);
        btnSave->setEnabled(IsNew);
        if (hadFocus && hadFocus->isEnabled() && (!focusWidget() || focusWidget() == this))
            hadFocus->setFocus(Qt::OtherFocusReason);
    };
    const auto ended = qScopeGuard([this, &computed] {
        computed();
        // The master closes once the last run on the stack has ended.
        if (--runs_ == 0 && closeWith_ >= 0)
            QDialog::done(std::exchange(closeWith_, -1));
    });
    try {
        run(computed);
    } catch (const std::exception &e) {
        // The wait window is gone by now: the run's frame ended it.
        common::ShowError(QString::fromLocal8Bit(e.what()), this);
    }
}

void MasterForm::run(const std::function<void()> &computed)
{
    WaitWindow wait(text(tx::ca10), text(tx::ca11), this);
    const auto poll = [&wait] {
        QCoreApplication::processEvents();
        return wait.cancelled();
    };
    if (poll())
        return;
    snapshot();
    if (poll())
        return;
    compute(wait, poll, computed);
}

void MasterForm::compute(WaitWindow &wait, const std::function<bool()> &poll, const std::function<void()> &computed)
{
    // The title is the saved definition's name: a name refused by a save is not one.
    Report definition = Settings;
    definition.name = ReportName;
    const EngineTexts texts = engineTexts(*env_.texts);
    QString problem;
    const std::optional<RunDescription> d = describeRun(definition, texts, &problem);
    if (!d) {
        wait.end();
        common::ShowError(problem, this);
        return;
    }
    const QString &chain = chain_;
    // the chain read for the definition's sites alone (none: every site)
    std::unique_ptr<ReportSource> source = reportSource(env_.databaseDir, chain, Settings.sites, texts);
    const ReportSource &read = *source;
    ReportEngine engine(env_.databaseDir, std::move(source), texts);
    // Another copy building its report, or the server packing the table: the wait says so.
    engine.onResultTableBusy([&](bool busy) { wait.say(text(busy ? tx::ca12 : tx::ca10)); });
    RunResult result = engine.run(*d, poll);
    // the preview says where the rows came from, as every output does
    if (result.end == RunResult::End::Completed)
        result.preview.memo.prepend(sourceLine(*env_.texts, env_.databaseDir, chain, Settings.sites, read));
    switch (result.end) {
    case RunResult::End::Cancelled:
        return;
    case RunResult::End::Failed:
        wait.end();
        if (!result.notice.isEmpty())
            common::ShowInfoBox(result.notice, this);
        common::ShowError(result.message, this);
        return;
    case RunResult::End::Completed:
        break;
    }
    const QString openError = text(tx::er02) + QStringLiteral(" '") + text(tx::nt5) + QStringLiteral("'.");
    // Report.dbf is let go once the preview has read its rows (or failed to), before anything
    // waits for the user. While the preview is open the master is usable: a new run replaces it.
    runPreviewStep(env_.databaseDir, result.preview, openError, [&] {
        engine.releaseResultTable();
        wait.end();
        if (!result.notice.isEmpty())
            common::ShowInfoBox(result.notice, this);
        computed();
    }, this, ExportSettings{texts, env_.configFile, exporting::csvSeparator(common::interfaceLocale())});
}

// --- Saving -------------------------------------------------------------------------------------

void MasterForm::btnSaveClick()
{
    if (computing_ || !IsNew || !ValidateInput(false))
        return;
    TFormEnterName enter(this);
    enter.setTexts(*env_.texts);
    if (common::execModal(enter) != QDialog::Accepted)
        return;
    const QString name = enter.txtName->text();
    if (name.isEmpty() || name == QStringLiteral("0"))
        return;
    if (name.contains(u'&')) {
        common::ShowError(text(tx::vp23), this);
        return;
    }
    Settings.name = name;
    Settings.type = qint16(ReportType);
    snapshot();

    // A file that cannot be read is reported and left as it is: it holds every saved report.
    ReportFile file(env_.reportFile);
    try {
        file.open();
        if (file.nameInUse(name)) {
            common::ShowError(text(tx::er13), this);
            return;
        }
        file.append(Settings);
        file.save();
    } catch (const ReportFileError &e) {
        common::ShowError(e.message(), this);
        return;
    }
    accept();
}

void MasterForm::RzButton4Click()
{
    reject();
}

void MasterForm::done(int result)
{
    if (runs_ > 0) {
        // The runs end first (the one computing cancelled, the preview closed), then the master
        // closes with its result.
        closeWith_ = result;
        if (FormWait)
            FormWait->CancelFlag = true;
        TReportView::ClosePreview();
        return;
    }
    QDialog::done(result);
}

QString MasterForm::helpTopic() const
{
    return IsNew ? QStringLiteral("CrReport") : QStringLiteral("GetReport");
}

void MasterForm::FormKeyUp()
{
    help::showTopic(QStringLiteral("ReportOvimetra"), helpTopic());
}

void MasterForm::keyPressEvent(QKeyEvent *event)
{
    // Esc does not close a master: only Exit, the close box or a save do, so a stray Esc never
    // loses the lists put together.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    // Enter presses the button that has the focus, as Space does, and nothing anywhere else: the
    // master has no default button that would add to a list the user is not working on.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        if (auto *button = qobject_cast<QPushButton *>(focusWidget()); button && button->isEnabled()
            && button->isVisible() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier)
            button->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void MasterForm::changeEvent(QEvent *event)
{
    // The wait window of a run stays in front of its master.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && FormWait && FormWait->isVisible()) {
        FormWait->raise();
        FormWait->activateWindow();
    }
    QDialog::changeEvent(event);
}

void ShowMaster(const MasterEnvironment &env, int kind, const std::optional<Report> &saved, QWidget *owner)
{
    const QString name = saved ? saved->name : QString();
    std::unique_ptr<MasterForm> master;
    try {
        if (kind == 1 || kind == 2)
            master = std::make_unique<TMasterReport>(env, saved, name, kind, owner);
        else if (kind == 3 || kind == 4)
            master = std::make_unique<TMasterReport2>(env, saved, name, kind, owner);
        else if (kind == kOccupancyKind)
            master = std::make_unique<TMasterOccupancy>(env, saved, name, owner);
        else
            return;
    } catch (const NoDirectoryData &e) {
        common::ShowError(e.message(), owner);
        return;
    }
    // Centred on the screen, whatever window opened it.
    common::placeWindow(master.get(), common::Centred);
    common::execModal(*master);
}

} // namespace reports
