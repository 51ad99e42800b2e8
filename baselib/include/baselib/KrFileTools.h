// KrFileTools: what kind of file a path names, decided quickly and from the path alone, and which
// document programs the machine has. Every test answers false (or empty, or 0) when a file cannot
// be opened, a registry value is missing or the data is not what it looks for; none throws.
#pragma once

#include <string>

namespace KrFileTools {

// A PDF container: its marker text, else (unless "WPXPDFMinimalCheck" asks for the minimal check,
// or the caller's default does when no value is set) its embedded protected file.
bool FilePathIsKrPDF(const std::u16string& path, bool minimalCheckDefault);
// The lower-cased extension of the file inside a container, or empty.
std::u16string FileExtensionFromKrPDF(const std::u16string& path);
// The same extension as the container records it, in its own case (the context menu compares it
// exactly), or empty.
std::u16string RecordedExtensionFromKrPDF(const std::u16string& path);
// FilePathIsKrPDF, and for a container also what RecordedExtensionFromKrPDF gives, from one reading
// of the container's marker text (callers that ask both would read the file twice).
bool FilePathIsKrPDFWithExtension(const std::u16string& path, bool minimalCheckDefault,
                                  std::u16string* recordedExtension);
// A compound file whose "EncryptedPackage" stream starts with "ICE0".
bool IsProtectedOfficeDocument(const std::u16string& path);
// The same test under the name the desktop program and the shell integration use.
bool IsEncryptedOfficeDocument(const std::u16string& path);
// One of the 17 extensions (without the dot) of Word, Excel and PowerPoint 2007, any letter case.
bool IsOffice2007Extension(const std::u16string& extension);

// Some version of the product ("Acrobat Reader", "Adobe Acrobat") has an install path.
bool IsAcrobatProductInstalled(const std::u16string& product);
// Some Office version has an install path for the application ("Word", "Excel", "PowerPoint").
bool IsOfficeAppInstalled(const std::u16string& application);
// Some Office version's Word install path contains "Office12".
bool IsWord2007Installed();
// Word's major version from its CurVer class ("Word.Application.12" gives 12), 0 when unknown.
int GetWordMajorVersion();

}  // namespace KrFileTools

// True only on a machine with the secure-file reader component and without the full component.
bool IsLeafvaneComponentInstalled();

// The text after the path's last '.' is one of the Office 2007 extensions (any letter case).
bool HasOffice2007Extension(const std::u16string& path);
