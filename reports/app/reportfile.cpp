/*
 * ReportFile reads report.xml through a shared index and keeps a list of pending changes in the
 * order they were made. Until the first edit, every query reads the index. The first edit builds
 * defs_, a list of slots copied from the index in the same order, and later edits update that list
 * in place. rename, remove and append record Change entries; an edit to a definition appended in
 * this session rewrites that definition's Append change instead of adding a new one. read takes a
 * definition from its appended copy, from its own bytes in the file, or, when those bytes do not
 * check out, from a fresh streamed reading. It then checks the type, the counts and the whole
 * definition. Every query goes through index(), which throws er59 until load has found an index.
 */
#include "reports/app/reportfile.h"

#include "platform/text/cp1251.h"
#include "reports/app/definitionmarkup.h"
#include "reports/app/reportfileparts.h"
#include "reports/app/reportindex.h"
#include "reports/engine/entries.h"
#include "reports/engine/texts.h"

#include <QFile>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>

namespace reports {

using namespace reportfile;

namespace {

// Feeds a stream reader from a file in chunks, decoded by the file's own code page.
class Feeder {
public:
    // decoded_ selects the decoding: a QStringDecoder set up from the index, or the plain code
    // page 1251 conversion.
    Feeder(QFile &file, const ReportIndex &index)
        : file_(file), decoded_(index.decoded())
    {
        if (decoded_)
            makeDecoder(decoder_, index);
    }
    // False at the end of the file.
    bool feed(QXmlStreamReader &xml)
    {
        // Reads at most kBlock bytes per call.
        const QByteArray chunk = file_.read(kBlock);
        if (chunk.isEmpty())
            return false;
        if (decoded_) {
            xml.addData(QString((*decoder_)(chunk)));
            // Once any chunk fails to decode, the flag stays set.
            bad_ = bad_ || decoder_->hasError();
        }
        else
            xml.addData(text::fromCp1251(chunk));
        return true;
    }
    bool badEncoding() const { return bad_; }

private:
    QFile &file_;
    bool decoded_;
    std::optional<QStringDecoder> decoder_;
    bool bad_ = false;
};

// The next token, fed as needed; Invalid with the reader's error at a real error.
QXmlStreamReader::TokenType next(QXmlStreamReader &xml, Feeder *feeder)
{
    // Feeds another chunk only when the reader stopped for lack of data and the feeder still had
    // some to give. Any other token, a real error, or the end of the file returns at once. At the
    // end of the file that means the Invalid token with the premature-end error.
    for (;;) {
        const QXmlStreamReader::TokenType t = xml.readNext();
        if (t != QXmlStreamReader::Invalid || xml.error() != QXmlStreamReader::PrematureEndOfDocumentError || !feeder
            || !feeder->feed(xml))
            return t;
    }
}

} // namespace

ReportFile::ReportFile(QString path) : path_(std::move(path)) {}

QByteArray ReportFile::emptyFile()
{
    return kDeclaration + kNewline + "<reports>" + kNewline + "</reports>" + kNewline;
}

void ReportFile::load()
{
    // Drops the pending changes and the slot list along with the old index, so nothing made before
    // the new reading survives it.
    changes_.clear();
    defs_.reset();
    index_ = currentIndex(path_);
}

const ReportFile::Index &ReportFile::index() const
{
    if (!index_)
        throw unreadable(path_, messageTexts()(QStringLiteral("er59")));
    return *index_;
}

quint64 ReportFile::version() const
{
    // Zero while no index has been found.
    return index_ ? index_->version : 0;
}

std::vector<ReportFile::Slot> &ReportFile::definitions()
{
    // Built on the first edit. Each slot starts at its own index position, with no appended copy.
    if (!defs_) {
        std::vector<Slot> list;
        const Index &idx = index();
        list.reserve(idx.items.size());
        for (size_t i = 0; i < idx.items.size(); ++i)
            list.push_back({{idx.items[i].name, idx.items[i].kind}, qsizetype(i), nullptr});
        defs_ = std::move(list);
    }
    return *defs_;
}

std::vector<ReportFile::Entry> ReportFile::entries() const
{
    std::vector<Entry> list;
    // Once there are edits, the list reflects them: renames, removals and appended definitions.
    if (defs_) {
        list.reserve(defs_->size());
        for (const Slot &s : *defs_)
            list.push_back(s.entry);
        return list;
    }
    const Index &idx = index();
    list.reserve(idx.items.size());
    for (const Index::Item &item : idx.items)
        list.push_back({item.name, item.kind});
    return list;
}

QStringList ReportFile::names(int kind) const
{
    QStringList list;
    if (defs_) {
        for (const Slot &s : *defs_) {
            if (s.entry.kind == kind)
                list << s.entry.name;
        }
        return list;
    }
    for (const Index::Item &item : index().items) {
        if (item.kind == kind)
            list << item.name;
    }
    return list;
}

bool ReportFile::hasKind(int kind) const
{
    if (defs_)
        return std::any_of(defs_->begin(), defs_->end(), [kind](const Slot &s) { return s.entry.kind == kind; });
    const std::vector<Index::Item> &items = index().items;
    return std::any_of(items.begin(), items.end(), [kind](const Index::Item &i) { return i.kind == kind; });
}

qsizetype ReportFile::findSlot(const QString &name) const
{
    // Returns the first slot with that name. Before any edit, defs_ and the index share one order,
    // so a position found either way is valid in both. After a removal they differ, which is why
    // each Slot keeps its index position in read.
    if (defs_) {
        for (size_t i = 0; i < defs_->size(); ++i) {
            if ((*defs_)[i].entry.name == name)
                return qsizetype(i);
        }
        return -1;
    }
    const std::vector<Index::Item> &items = index().items;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].name == name)
            return qsizetype(i);
    }
    return -1;
}

bool ReportFile::nameInUse(const QString &name) const
{
    return findSlot(name) >= 0;
}

NameCheck ReportFile::checkNewName(const QString &name) const
{
    // The checks run in this order, so "A&B" gets Ampersand even when that name is already taken.
    if (name.isEmpty() || name == QStringLiteral("0"))
        return NameCheck::Ignored;
    if (name.contains(u'&'))
        return NameCheck::Ampersand;
    if (nameInUse(name))
        return NameCheck::InUse;
    return NameCheck::Ok;
}

std::optional<Report> ReportFile::read(const QString &name) const
{
    const qsizetype at = findSlot(name);
    if (at < 0)
        return std::nullopt;
    const auto refuse = [&](const QString &why) {
        return ReportFileError(messageTexts()(QStringLiteral("er53")).arg(name, fileName(path_), why));
    };

    Report r;
    std::optional<QString> typeText;
    std::vector<std::pair<QString, QString>> counts;
    qsizetype item = at;
    if (defs_) {
        const Slot &s = (*defs_)[size_t(at)];
        // An appended definition is copied as it is. Its type is turned into text so that it
        // passes the same decimal check below.
        if (s.appended) {
            r = *s.appended;
            r.name = name;
            typeText = QString::number(r.type);
        }
        // The slot's place in the index, which after removals can differ from its place in defs_.
        item = s.read;
    }
    if (!typeText) {
        // The definition's own bytes, parsed apart from the rest of the file.
        const auto fromSlice = [&](const Index &idx, qsizetype i) {
            const Index::Item &it = idx.items[size_t(i)];
            // A definition that is not placed, or not written literally in the file, cannot be cut
            // out of its bytes.
            if (!it.literal || !idx.placed)
                return false;
            QString slice;
            if (idx.decoded()) {
                QString whole;
                // For a decoded file, the whole text is decoded and the item's start and end are
                // used as positions in that text.
                if (!decodedFile(path_, idx, whole))
                    return false;
                slice = whole.mid(it.start, it.end - it.start);
            }
            else {
                QFile f(path_);
                FileKey before, after;
                // The file's identity must match the index's key before the read and stay the same
                // after it. Otherwise the bytes may come from a different file and the full
                // reading below takes over.
                if (!f.open(QIODevice::ReadOnly) || !files::identity(f.handle(), before) || !(before == idx.key) || !f.seek(it.start))
                    return false;
                slice = text::fromCp1251(f.read(it.end - it.start));
                if (!files::identity(f.handle(), after) || !(after == before))
                    return false;
            }
            QXmlStreamReader xml(slice);
            // The slice must open with a report element.
            if (!xml.readNextStartElement() || xml.name() != kReport)
                return false;
            readDefinition(xml, r, typeText, counts);
            return !xml.hasError();
        };
        if (!fromSlice(index(), item)) {
            // The file changed since it was read (or the slice leans on the rest of the
            // document): read it anew and take the definition of that name from there.
            r = Report();
            typeText.reset();
            counts.clear();
            forgetIndex(path_);
            const std::shared_ptr<const Index> fresh = readIndex(path_);
            // Takes the name written in the file from the old index, since a pending rename may
            // have changed the slot's name.
            const QString inFile = index().items[size_t(item)].name;
            const auto found = std::find_if(fresh->items.begin(), fresh->items.end(),
                                            [&](const Index::Item &i) { return i.name == inFile; });
            if (found == fresh->items.end())
                return std::nullopt;
            QFile f(path_);
            if (!f.open(QIODevice::ReadOnly))
                throw unreadable(path_, f.errorString());
            QXmlStreamReader xml;
            Feeder feeder(f, *fresh);
            // The position of the first definition with that name in the fresh reading. seen
            // counts the report elements directly under the root.
            const qsizetype wanted = found - fresh->items.begin();
            qsizetype seen = -1;
            int depth = 0;
            for (;;) {
                const QXmlStreamReader::TokenType t = next(xml, &feeder);
                if (t == QXmlStreamReader::Invalid)
                    throw damaged(path_, xml);
                // The whole file was read without reaching the wanted definition.
                if (t == QXmlStreamReader::EndDocument)
                    return std::nullopt;
                if (t == QXmlStreamReader::EndElement)
                    --depth;
                if (t != QXmlStreamReader::StartElement)
                    continue;
                // Depth 2 is a direct child of the root element.
                if (++depth == 2 && xml.name() == kReport && ++seen == wanted) {
                    // Fed whole: the definition's end lies within the file.
                    while (feeder.feed(xml)) {
                    }
                    readDefinition(xml, r, typeText, counts);
                    if (xml.hasError())
                        throw damaged(path_, xml);
                    break;
                }
            }
        }
    }
    r.name = name;
    // A definition with no type child is refused, with an empty value in the message.
    if (!typeText)
        throw refuse(messageTexts()(QStringLiteral("er54")).arg(kType, QString()));
    if (const std::optional<int> type = decimalNumber(*typeText))
        r.type = qint16(*type);
    else
        throw refuse(messageTexts()(QStringLiteral("er54")).arg(kType, *typeText));
    // Each count must be a decimal number: "3" passes, "3a" is refused.
    for (const auto &[what, value] : counts) {
        if (!decimalNumber(value))
            throw refuse(messageTexts()(QStringLiteral("er54")).arg(what, value));
    }

    // Every value later becomes part of a statement: nothing out of its form gets that far.
    if (const QString problem = checkDefinition(r, true); !problem.isEmpty())
        throw refuse(problem);
    return r;
}

bool ReportFile::rename(const QString &oldName, const QString &newName)
{
    const qsizetype at = findSlot(oldName);
    if (at < 0)
        return false;
    // definitions() builds defs_ if needed, in index order, so the position from findSlot still
    // points at the same definition.
    Slot &s = definitions()[size_t(at)];
    s.entry.name = newName;
    if (s.appended) {
        // Makes a new Report with the new name rather than changing the one already shared.
        auto copy = std::make_shared<Report>(*s.appended);
        copy->name = newName;
        s.appended = copy;
        // Only the first Append change with the old name is renamed.
        for (Change &c : changes_) {
            if (c.kind == Change::Kind::Append && c.report.name == oldName) {
                c.report.name = newName;
                break;
            }
        }
        return true;
    }
    // A definition read from the file gets a Rename change. Renaming it again adds another change
    // after the first.
    changes_.push_back({Change::Kind::Rename, oldName, newName, {}});
    return true;
}

bool ReportFile::remove(const QString &name)
{
    const qsizetype at = findSlot(name);
    if (at < 0)
        return false;
    std::vector<Slot> &list = definitions();
    // A definition appended in this session loses its Append change, so the file never sees it.
    if (list[size_t(at)].appended) {
        for (auto c = changes_.begin(); c != changes_.end(); ++c) {
            if (c->kind == Change::Kind::Append && c->report.name == name) {
                changes_.erase(c);
                break;
            }
        }
    }
    else
        changes_.push_back({Change::Kind::Remove, name, {}, {}});
    list.erase(list.begin() + at);
    return true;
}

void ReportFile::append(const Report &r)
{
    // The name is not checked here. The slot has no index position (-1) and carries its own copy
    // of the report.
    definitions().push_back({{r.name, r.type}, -1, std::make_shared<Report>(r)});
    changes_.push_back({Change::Kind::Append, r.name, {}, r});
}

} // namespace reports
