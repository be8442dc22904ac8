#pragma once
// The Photoshop automation link and the "PULL FROM PS" command. On Linux there is no COM: the link reports
// the automation class as not registered. Tests drive every reply through a fake link.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace movra::client {

class ClientUI;

inline constexpr std::int32_t HRESULT_CO_E_CLASSSTRING = static_cast<std::int32_t>(0x800401F3u);
inline constexpr std::int32_t HRESULT_CO_E_SERVER_EXEC_FAILURE = static_cast<std::int32_t>(0x80080005u);

// An automation failure with its HRESULT (signed 32 bits).
struct PhotoshopComError : std::runtime_error {
  PhotoshopComError(std::int32_t hr, const std::string& what) : std::runtime_error(what), hresult(hr) {}
  std::int32_t hresult;
};

// The connected "Photoshop.Application".
class PhotoshopApplication {
 public:
  virtual ~PhotoshopApplication() = default;
  virtual int documents_count() = 0;
  // DoJavaScript with the script text only; the reply as text.
  virtual std::string do_javascript(const std::string& script) = 0;
  // ActiveDocument.Resolution (pixels per inch).
  virtual double active_document_resolution() = 0;
  // ActiveDocument.SaveAs(path, JPEGSaveOptions{Quality = quality}, as_copy).
  virtual void save_active_document_as_jpeg(const std::string& path, int quality, bool as_copy) = 0;
};

class PhotoshopLink {
 public:
  virtual ~PhotoshopLink() = default;
  // Throws PhotoshopComError when the application cannot be reached.
  virtual std::shared_ptr<PhotoshopApplication> connect() = 0;
};

// Linux: always PhotoshopComError(CO_E_CLASSSTRING).
std::shared_ptr<PhotoshopLink> linux_photoshop_link();

inline constexpr const char* PS_SIZE_MM_SCRIPT =
    "(function(){var d=app.activeDocument;return d.width.as(\"mm\")+\"|\"+d.height.as(\"mm\");})()";
inline constexpr const char* PS_SIZE_PX_SCRIPT =
    "(function(){var d=app.activeDocument;return "
    "d.width.as(\"px\")+\"|\"+d.height.as(\"px\")+\"|\"+d.resolution;})()";

using SizeMmPair = std::pair<double, double>;

// "PULL FROM PS": the active document as a JPEG copy into the scratch folder and a new row with its exact size.
void grab_from_photoshop(ClientUI& ui);

// ---- internal steps: only this module and its tests call these ----
// Both finite, above 0 and at most 100000 mm.
std::optional<SizeMmPair> _valid_mm_pair(double width_mm, double height_mm);
// Size of the active document: the millimetre script, then the pixel script; never throws.
std::optional<SizeMmPair> _photoshop_active_document_size_mm(PhotoshopApplication& app);

}  // namespace movra::client
