// The message catalogue: six rows (languages) of numbered texts.
#include "Catalogue.h"

#include <QStringDecoder>

namespace zt {

TMyLocales Locales;
std::uint8_t LanguageIndex = LangENG;

namespace {

struct Entry {
    int number;
    const char* text; // UTF-8
};

// English: the base texts.
const Entry EngRow[] = {
    {0, "ENG"},
    {1, "Connect"},
    {2, "Disconnect"},
    {3, "probing box IP..."},
    {4, "There is something alive with the ip %s\r\nin your network which is not a Sylvaran.\r\nZentaro may not work properly."},
    {5, "&Norwegian"},
    // 6: not in this row
    {7, "Update starts!!! Please switch the box on now, so that the connection can be made."},
    {8, "initiating flash-loader upload..."},
    {9, "uploading flash-loader..."},
    {10, "upload completed, waiting for acknowledge..."},
    {11, "Ping result: OK, box is alive and speaking to us ;-)"},
    {12, "Ping result: NOT OK!!!"},
    {13, "clearing lockbits..."},
    {14, "clearing lockbits failed..."},
    {15, "clearing lockbits done..."},
    {16, "setting lockbits failed..."},
    {17, "setting lockbits done..."},
    {18, "Uploading file to box..."},
    {19, "ERROR %s, upload aborted!"},
    {20, "ERROR while getting memCRC32 from box!!"},
    {21, "ERROR, memCRC32 from box not equal local CRC32!!"},
    {22, "ERROR resetting lock-bits!!"},
    {23, "erasing flash..."},
    {24, "ERROR, flash-erase failed, box will be unusable now!!"},
    {25, "box is flashing from its memory..."},
    {26, "ERROR, flash-copy failed (RC=%d), box will be unusable now!!"},
    {27, "calculating CRC32 on STB's flash..."},
    {28, "ERROR while getting flashCRC32 from box!!"},
    {29, "ERROR, CRC32 on flash from box not equal local CRC32!!"},
    {30, "OK, flash-copy succeeded"},
    {31, "Box was flashed successfully"},
    {32, "erasing complete flash (without bmon stage of course)..."},
    {33, "OK, flash erased"},
    {34, "attached box, waiting for 2nd acknowledge"},
    {35, "Serial"},
    {36, "Port:"},
    {37, "Use Network"},
    {38, "Local IP (PC):"},
    {39, "Remote IP (Box):"},
    {40, "select one:"},
    {41, "Progress"},
    {42, "Act.:"},
    {43, "Status:"},
    {44, "Flash Erase"},
    {45, "Flash"},
    {46, "Exit"},
    {47, "Command"},
    {48, "Unable to open COM-Port, Aborting"},
    {49, "box type:"},
    {50, "&File"},
    {51, "E&xit"},
    {52, "&Language"},
    {53, "&English"},
    {54, "&German"},
    {55, "calculating CRC32 on STB..."},
    {56, "uploading (%u kb/s)"},
    {57, "approx. %2.2u minutes and %2.2u seconds left"},
    {58, "file to big!"},
    {59, "Really erase entire flash without Bmon?"},
    {60, "Box doesn't answer, attach aborted!"},
    {61, "Box attached and ready"},
    {62, "Aborted by User, Exiting"},
    {63, "Perform a flash-erase during the process?"},
    {64, "Invalid PC-IP, please select a valid one."},
    {65, "This restores the 2nd stage bootloader only. Afterwards"},
    {66, "you can flash the box via browser or CompactFlash."},
    {67, "Continue?"},
    {68, "ERROR while downloading image from box!!"},
    {69, "downloading image from box..."},
    // 70: not in this row
    {71, "Backup finished"},
    {72, "Error while creating Backup"},
    {73, "Found no valid jffs2 in image, flash-erase not supported"},
    {74, "&Turkish"},
    {75, "&Spanish"},
    {76, "initiating HTTP mode"},
    {77, "Unable to ping the box, using serial mode"},
    {78, "Box is in networked HTTP mode"},
    {79, "Box is in serial HTTP mode"},
    {80, "Flashing failed (%s), box will be unusable now!!"},
    {81, "Calculating checksum..."},
    {82, "Select Image to flash"},
    {83, "Save as"},
    {84, "&Portuguese"},
    {85, "E&xtras"},
    {86, "qx150pvr,qx110+,qx230,qx310,qx320"},
    {87, "recover bad sectors"},
    {88, "This option applies to qx150pvr, qx110+, qx230, qx310 and qx320 ONLY and has absolutely NO effect on other models!\r\n\r\nPlease use this option only if the support at Quastel told you so.\r\n\r\nDo you really want to recover bad sectors?"},
    {89, "Enabled recovery of bad sectors"},
    {90, "No CA found by 2nd stage loader, please contact support at Quastel!"},
    {91, "A job is running. Stopping it now may leave the box unusable.\r\n\r\nClose anyway?"},
    {92, "&Save log..."},
    {93, "Unable to save the log (%s)"},
    // 95 to 99: the verify job
    {95, "First differing byte at offset 0x%x in the image: box 0x%2.2x, image 0x%2.2x"},
    {96, "Read this block back to find the first differing byte?"},
    {97, "The box's flash differs from the image in the block at 0x%8.8x (offset 0x%x in the image)"},
    {98, "OK, the box's flash matches the image"},
    {99, "Verify against image..."},
    {100, "No backup was written: the flash did not start."},
    {101, "Back up before flashing"},
    {102, "Log"},
    {103, "The boot monitor's blocks are intact (locked again before the flash): switch the box off, press Connect, switch the box on and flash again."},
    {104, "The box's second stage loader is intact, it has returned to its loop: you can flash again."},
};

// German.
const Entry GerRow[] = {
    {0, "GER"},
    {1, "Verbinden"},
    {2, "Trennen"},
    {3, "prüfe Box-IP..."},
    {4, "Unter der IP %s ist in Ihrem Netzwerk ein Gerät aktiv,\r\ndas keine Sylvaran-Box ist.\r\nZentaro funktioniert möglicherweise nicht richtig."},
    {5, "&Norwegisch"},
    {6, "VOID"},
    {7, "Update startet!!! Bitte jetzt die Box einschalten, damit die Verbindung hergestellt werden kann."},
    {8, "starte Upload des Flash-Loaders..."},
    {9, "lade Flash-Loader hoch..."},
    {10, "Upload abgeschlossen, warte auf Bestätigung..."},
    {11, "Ping-Ergebnis: OK, die Box lebt und spricht mit uns ;-)"},
    {12, "Ping-Ergebnis: NICHT OK!!!"},
    {13, "lösche Lockbits..."},
    {14, "Löschen der Lockbits fehlgeschlagen..."},
    {15, "Lockbits gelöscht..."},
    {16, "Setzen der Lockbits fehlgeschlagen..."},
    {17, "Lockbits gesetzt..."},
    {18, "Lade Datei in die Box..."},
    {19, "FEHLER %s, Upload abgebrochen!"},
    {20, "FEHLER beim Abfragen von memCRC32 aus der Box!!"},
    {21, "FEHLER, memCRC32 der Box stimmt nicht mit lokaler CRC32 überein!!"},
    {22, "FEHLER beim Zurücksetzen der Lockbits!!"},
    {23, "lösche Flash..."},
    {24, "FEHLER, Löschen des Flash fehlgeschlagen, die Box ist jetzt unbrauchbar!!"},
    {25, "Box schreibt den Flash aus ihrem Speicher..."},
    {26, "FEHLER, Flash-Kopie fehlgeschlagen (RC=%d), die Box ist jetzt unbrauchbar!!"},
    {27, "berechne CRC32 über den Flash der STB..."},
    {28, "FEHLER beim Abfragen von flashCRC32 aus der Box!!"},
    {29, "FEHLER, CRC32 des Flash der Box stimmt nicht mit lokaler CRC32 überein!!"},
    {30, "OK, Flash-Kopie erfolgreich"},
    {31, "Die Box wurde erfolgreich geflasht"},
    {32, "lösche den gesamten Flash (natürlich ohne Bmon-Stufe)..."},
    {33, "OK, Flash gelöscht"},
    {34, "Box verbunden, warte auf zweite Bestätigung"},
    {35, "Seriell"},
    {36, "Schnittstelle:"},
    {37, "Netzwerk verwenden"},
    {38, "Lokale IP (PC):"},
    {39, "Entfernte IP (Box):"},
    {40, "bitte wählen:"},
    {41, "Fortschritt"},
    {42, "Akt.:"},
    {43, "Zustand:"},
    {44, "Flash löschen"},
    {45, "Flashen"},
    {46, "Beenden"},
    {47, "Befehl"},
    {48, "COM-Port kann nicht geöffnet werden, Abbruch"},
    {49, "Boxtyp:"},
    {50, "&Datei"},
    {51, "&Beenden"},
    {52, "&Sprache"},
    {53, "&Englisch"},
    {54, "&Deutsch"},
    {55, "berechne CRC32 auf der STB..."},
    {56, "Upload läuft (%u kb/s)"},
    {57, "Restzeit ca. %2.2u minuten und %2.2u sekunden"},
    {58, "Datei zu groß!"},
    {59, "Wirklich den gesamten Flash ohne Bmon löschen?"},
    {60, "Box antwortet nicht, Verbindungsaufbau abgebrochen!"},
    {61, "Box verbunden und bereit"},
    {62, "Abbruch durch Benutzer, Programm wird beendet."},
    {63, "Während des Vorgangs den Flash löschen?"},
    {64, "Ungültige PC-IP, bitte eine gültige auswählen."},
    {65, "Dies stellt nur den Bootloader der 2. Stufe wieder her. Danach"},
    {66, "können Sie die Box per Browser oder CompactFlash flashen."},
    {67, "Fortfahren?"},
    {68, "FEHLER beim Herunterladen des Images aus der Box!!"},
    {69, "lade Image aus der Box herunter..."},
    {70, "Sicherung gespeichert"},
    {71, "Sicherung abgeschlossen"},
    {72, "Fehler beim Erstellen der Sicherung"},
    {73, "Kein gültiges JFFS2 im Image gefunden, Flash-Löschen wird nicht unterstützt"},
    {74, "&Türkisch"},
    {75, "&Spanisch"},
    {76, "starte HTTP-Modus"},
    {77, "Box antwortet nicht auf Ping, verwende seriellen Modus"},
    {78, "Box ist im HTTP-Modus über das Netzwerk"},
    {79, "Box ist im seriellen HTTP-Modus"},
    {80, "Flashen fehlgeschlagen (%s), die Box ist jetzt unbrauchbar!!"},
    {81, "Berechne Prüfsumme..."},
    {82, "Image zum Flashen auswählen"},
    {83, "Speichern unter"},
    {84, "&Portugisisch"},
    {85, "&Extras"},
    {86, "qx150pvr,qx110+,qx230,qx310,qx320"},
    {87, "Defekte Sektoren wiederherstellen"},
    {88, "Diese Option gilt NUR für qx150pvr, qx110+, qx230, qx310 und qx320 und hat auf anderen Modellen absolut KEINE Wirkung!\r\n\r\nBitte verwenden Sie diese Option nur, wenn der Support von Quastel Sie dazu aufgefordert hat.\r\n\r\nWollen Sie defekte Sektoren wirklich wiederherstellen?"},
    {89, "Wiederherstellung defekter Sektoren aktiviert"},
    {90, "Der Loader der 2. Stufe hat kein CA gefunden, bitte wenden Sie sich an den Support von Quastel!"},
    {91, "Ein Auftrag läuft. Wird er jetzt abgebrochen, kann die Box unbrauchbar werden.\r\n\r\nTrotzdem schließen?"},
    {92, "Protokoll &speichern..."},
    {93, "Das Protokoll konnte nicht gespeichert werden (%s)"},
    // 95 to 99: the verify job
    {95, "Erstes abweichendes Byte bei Offset 0x%x im Image: Box 0x%2.2x, Image 0x%2.2x"},
    {96, "Diesen Block zurücklesen, um das erste abweichende Byte zu finden?"},
    {97, "Der Flash der Box weicht im Block bei 0x%8.8x vom Image ab (Offset 0x%x im Image)"},
    {98, "OK, der Flash der Box stimmt mit dem Image überein"},
    {99, "Mit Image vergleichen..."},
    {100, "Es wurde keine Sicherung geschrieben: das Flashen wurde nicht begonnen."},
    {101, "Vor dem Flashen sichern"},
    {102, "Protokoll"},
    {103, "Die Blöcke des Boot-Monitors sind unversehrt (vor dem Flashen wieder gesperrt): Box ausschalten, Verbinden drücken, Box einschalten und erneut flashen."},
    {104, "Der Loader der 2. Stufe der Box ist unversehrt, er ist in seine Schleife zurückgekehrt: Sie können erneut flashen."},
};

// Norwegian (bokmål).
const Entry NorRow[] = {
    {0, "NOR"},
    {1, "Koble til"},
    {2, "Koble fra"},
    {3, "sjekker boksens IP..."},
    {4, "Det finnes en aktiv enhet med IP %s\r\ni nettverket ditt som ikke er en Sylvaran.\r\nZentaro fungerer kanskje ikke som det skal."},
    {5, "&Norsk"},
    // 6: not in this row
    {7, "Oppdateringen starter!!! Slå på boksen nå, slik at tilkoblingen kan opprettes."},
    {8, "starter opplasting av flash-laster..."},
    {9, "laster opp flash-laster..."},
    {10, "opplasting fullført, venter på bekreftelse..."},
    {11, "Ping-resultat: OK, boksen lever og snakker med oss ;-)"},
    {12, "Ping-resultat: IKKE OK!!!"},
    {13, "fjerner låsebiter..."},
    {14, "fjerning av låsebiter mislyktes..."},
    {15, "låsebiter fjernet..."},
    {16, "setting av låsebiter mislyktes..."},
    {17, "låsebiter satt..."},
    {18, "Laster opp fil til boksen..."},
    {19, "FEIL. Opplasting avbrutt!"},
    {20, "FEIL ved henting av memCRC32 fra boksen!!"},
    {21, "FEIL, memCRC32 fra boksen er ikke lik lokal CRC32!!"},
    {22, "FEIL ved tilbakestilling av låsebiter!!"},
    {23, "sletter flash..."},
    {24, "FEIL, sletting av flash mislyktes, boksen er nå ubrukelig!!"},
    {25, "boksen skriver flash fra minnet sitt..."},
    {26, "FEIL, flash-kopiering mislyktes (RC=%d), boksen er nå ubrukelig!!"},
    {27, "beregner CRC32 over STB-ens flash..."},
    {28, "FEIL ved henting av flashCRC32 fra boksen!!"},
    {29, "FEIL, CRC32 for boksens flash er ikke lik lokal CRC32!!"},
    {30, "OK, flash-kopiering vellykket"},
    {31, "Boksen ble flashet uten feil"},
    {32, "sletter hele flash (selvsagt uten bmon-trinnet)..."},
    {33, "OK, flash slettet"},
    {34, "boksen er tilkoblet, venter på andre bekreftelse"},
    {35, "Seriell"},
    {36, "Serieport:"},
    {37, "Bruk nettverk"},
    {38, "Lokal IP (PC):"},
    {39, "Ekstern IP (boks):"},
    {40, "velg en:"},
    {41, "Fremdrift"},
    {42, "Pågår:"},
    {43, "Tilstand:"},
    {44, "Slett flash"},
    {45, "Flashe"},
    {46, "Avslutt"},
    {47, "Kommando"},
    {48, "Kan ikke åpne COM-port, avbryter"},
    {49, "Sylvaran modell:"},
    {50, "&Fil"},
    {51, "&Avslutt"},
    {52, "&Språk"},
    {53, "&Engelsk"},
    {54, "&Tysk"},
    {55, "beregner CRC32 på STB-en..."},
    {56, "laster opp (%u kb/s)"},
    {57, "Omtrent %2.2u minutter og %2.2u sekunder igjen"},
    {58, "filen er for stor!"},
    {59, "Vil du virkelig slette hele flash-minnet uten Bmon?"},
    {60, "Boksen svarer ikke, tilkobling avbrutt!"},
    {61, "Boksen er tilkoblet og klar"},
    {62, "Avbrutt av bruker. Avslutter"},
    {63, "Slette flash underveis?"},
    {64, "Ugyldig PC-IP, velg en gyldig."},
    {65, "Dette gjenoppretter bare oppstartslasteren i trinn 2. Etterpå"},
    {66, "kan du flashe boksen via nettleser eller CompactFlash."},
    {67, "Fortsette?"},
    {68, "FEIL ved nedlasting av minnebilde fra boksen!!"},
    {69, "laster ned minnebilde fra boksen..."},
    // 70: not in this row
    {71, "Sikkerhetskopi fullført"},
    {72, "Feil ved oppretting av sikkerhetskopi"},
    {73, "Fant ingen gyldig JFFS2 i minnebildet, sletting av flash støttes ikke"},
    {74, "&Turkish"},
    {75, "&Spanish"},
    {76, "starter HTTP-modus"},
    {77, "Får ikke pinget boksen, bruker seriell modus"},
    {78, "Boksen er i HTTP-modus via nettverk"},
    {79, "Boksen er i seriell HTTP-modus"},
    {80, "Flashing mislyktes (%s), boksen er nå ubrukelig!!"},
    {81, "Beregner kontrollsum..."},
    {82, "Velg minnebilde som skal flashes"},
    {83, "Lagre som"},
    {84, "&Portuguese"},
    // 85 to 90: not in this row
    {91, "En jobb kjører. Stoppes den nå, kan boksen bli ubrukelig.\r\n\r\nLukke likevel?"},
    {92, "&Lagre logg..."},
    {93, "Kunne ikke lagre loggen (%s)"},
    // 95 to 99: the verify job
    {95, "Første avvikende byte på posisjon 0x%x i minnebildet: boks 0x%2.2x, minnebilde 0x%2.2x"},
    {96, "Lese denne blokken tilbake for å finne den første avvikende byten?"},
    {97, "Boksens flash avviker fra minnebildet i blokken på 0x%8.8x (posisjon 0x%x i minnebildet)"},
    {98, "OK, boksens flash stemmer med minnebildet"},
    {99, "Sammenlign med minnebilde..."},
    {100, "Ingen sikkerhetskopi ble skrevet: flashingen ble ikke startet."},
    {101, "Ta sikkerhetskopi før flashing"},
    {102, "Logg"},
    {103, "Oppstartsmonitorens blokker er intakte (låst igjen før flashingen): slå av boksen, trykk Koble til, slå på boksen og flash på nytt."},
    {104, "Boksens andretrinnslaster er intakt, den har gått tilbake til løkken sin: du kan flashe på nytt."},
};

// Turkish.
const Entry TurRow[] = {
    {0, "TUR"},
    {1, "Bağlan"},
    {2, "Bağlantıyı kes"},
    {3, "cihaz IP'si yoklanıyor..."},
    {4, "Ağınızda %s IP adresinde Sylvaran olmayan\r\netkin bir cihaz var.\r\nZentaro düzgün çalışmayabilir."},
    {5, "&Norwegian"},
    // 6: not in this row
    {7, "Güncelleme başlıyor!!! Bağlantının kurulabilmesi için lütfen cihazı şimdi açın."},
    {8, "flash yükleyici gönderimi başlatılıyor..."},
    {9, "flash yükleyici gönderiliyor..."},
    {10, "gönderim tamamlandı, onay bekleniyor..."},
    {11, "Ping sonucu: TAMAM, cihaz canlı ve bizimle konuşuyor ;-)"},
    {12, "Ping sonucu: BAŞARISIZ!!!"},
    {13, "kilit bitleri temizleniyor..."},
    {14, "kilit bitleri temizlenemedi..."},
    {15, "kilit bitleri temizlendi..."},
    {16, "kilit bitleri ayarlanamadı..."},
    {17, "kilit bitleri ayarlandı..."},
    {18, "Dosya cihaza gönderiliyor..."},
    {19, "HATA, yükleme durduruldu!"},
    {20, "HATA: cihazdan memCRC32 alınamadı!!"},
    {21, "HATA, cihazdaki memCRC32 yerel CRC32 ile aynı değil!!"},
    {22, "HATA: kilit bitleri sıfırlanamadı!!"},
    {23, "flash siliniyor..."},
    {24, "HATA, flash silinemedi, cihaz artık kullanılamaz!!"},
    {25, "cihaz belleğindeki veriyi flash'a yazıyor..."},
    {26, "HATA, flash kopyalama başarısız (RC=%d), cihaz artık kullanılamaz!!"},
    {27, "STB flash belleğinin CRC32 değeri hesaplanıyor..."},
    {28, "HATA: cihazdan flashCRC32 alınamadı!!"},
    {29, "HATA, cihaz flash belleğinin CRC32 değeri yerel CRC32 ile aynı değil!!"},
    {30, "TAMAM, flash kopyalama başarılı"},
    {31, "Cihaza yazılım başarıyla yüklendi"},
    {32, "tüm flash siliniyor (elbette bmon aşaması hariç)..."},
    {33, "TAMAM, flash silindi"},
    {34, "cihaza bağlanıldı, ikinci onay bekleniyor"},
    {35, "Seri"},
    {36, "Bağlantı noktası:"},
    {37, "Ağı kullan"},
    {38, "Yerel IP (PC):"},
    {39, "Uzak IP (cihaz):"},
    {40, "birini seçin:"},
    {41, "İlerleme"},
    {42, "İşlem:"},
    {43, "Durum:"},
    {44, "Flash sil"},
    {45, "Flash'a yaz"},
    {46, "Çıkış"},
    {47, "Komut"},
    {48, "COM-Port açılamıyor, işlem durduruluyor"},
    {49, "Cihaz tipi:"},
    {50, "&Dosya"},
    {51, "Çı&kış"},
    {52, "D&il"},
    {53, "&İngilizce"},
    {54, "&German"},
    {55, "STB üzerinde CRC32 hesaplanıyor..."},
    {56, "gönderiliyor (%u kb/s)"},
    {57, "tahminen %2.2u dakika ve %2.2u saniye kaldı..."},
    {58, "dosya çok büyük!"},
    {59, "Bmon hariç tüm flash gerçekten silinsin mi?"},
    {60, "Cihaz yanıt vermiyor, bağlantı durduruldu!"},
    {61, "Cihaz bağlandı ve hazır"},
    {62, "Kullanıcı tarafından durduruldu, çıkış!"},
    {63, "İşlem sırasında flash silinsin mi?"},
    {64, "Geçersiz PC IP'si, lütfen geçerli bir adres seçin."},
    {65, "Bu işlem yalnızca 2. aşama önyükleyiciyi geri yükler. Ardından"},
    {66, "cihazı tarayıcı veya CompactFlash ile güncelleyebilirsiniz."},
    {67, "Devam edilsin mi?"},
    {68, "HATA: cihazdan imaj indirilemedi!!"},
    {69, "cihazdan imaj indiriliyor..."},
    // 70: not in this row
    {71, "Yedekleme tamamlandı"},
    {72, "Yedek oluşturulurken hata oluştu"},
    {73, "İmajda geçerli JFFS2 bulunamadı, flash silme desteklenmiyor"},
    {74, "&Turkish"},
    {75, "&Spanish"},
    // 76 to 83: not in this row
    {84, "&Portuguese"},
    // 85 to 90: not in this row
    {91, "Bir işlem çalışıyor. Şimdi durdurulursa cihaz kullanılamaz hale gelebilir.\r\n\r\nYine de kapatılsın mı?"},
    {92, "Günlüğü &kaydet..."},
    {93, "Günlük kaydedilemedi (%s)"},
    // 95 to 99: the verify job
    {95, "İlk farklı bayt imajda 0x%x konumunda: cihaz 0x%2.2x, imaj 0x%2.2x"},
    {96, "İlk farklı baytı bulmak için bu blok geri okunsun mu?"},
    {97, "Cihazın flash belleği 0x%8.8x adresindeki blokta imajdan farklı (imajda 0x%x konumu)"},
    {98, "Tamam, cihazın flash belleği imaj ile aynı"},
    {99, "İmaj ile doğrula..."},
    {100, "Yedek yazılmadı: flaş işlemi başlatılmadı."},
    {101, "Flaşlamadan önce yedekle"},
    {102, "Günlük"},
    {103, "Önyükleme monitörünün blokları sağlam (flash öncesi yeniden kilitlendi): cihazı kapatın, Bağlan düğmesine basın, cihazı açın ve yeniden flash edin."},
    {104, "Cihazın 2. aşama yükleyicisi sağlam, döngüsüne geri döndü: yeniden flash edebilirsiniz."},
};

// Spanish, not translated yet: the English texts, two of them worded
// differently, and without the messages listed in SpaLacks.
const Entry SpaRow[] = {
    {0, "SPA"},
    {19, "ERROR, upload aborted!"},
    {49, "Boxtype:"},
    {91, "Hay un trabajo en curso. Si se detiene ahora, el receptor puede quedar inutilizable.\r\n\r\n¿Cerrar de todos modos?"},
    {92, "&Guardar registro..."},
    {93, "No se pudo guardar el registro (%s)"},
    // 95 to 99: the verify job
    {95, "Primer byte distinto en la posición 0x%x de la imagen: receptor 0x%2.2x, imagen 0x%2.2x"},
    {96, "¿Leer este bloque para encontrar el primer byte distinto?"},
    {97, "La flash del receptor difiere de la imagen en el bloque en 0x%8.8x (posición 0x%x en la imagen)"},
    {98, "OK, la flash del receptor coincide con la imagen"},
    {99, "Verificar con la imagen..."},
    {100, "No se escribió ninguna copia de seguridad: el flasheo no se inició."},
    {101, "Copia de seguridad antes de flashear"},
    {102, "Registro"},
    {103, "Los bloques del monitor de arranque están intactos (bloqueados de nuevo antes de grabar): apague el receptor, pulse Connect, encienda el receptor y vuelva a grabar."},
    {104, "El cargador de segunda etapa del receptor está intacto, ha vuelto a su bucle: puede grabar de nuevo."},
};
const int SpaLacks[] = {76, 77, 78, 79, 80, 81, 82, 83, 85, 86, 87, 88, 89, 90};

// Portuguese (European).
const Entry PorRow[] = {
    {0, "POR"},
    {1, "Ligar"},
    {2, "Desligar"},
    {3, "a verificar o IP da box..."},
    {4, "Existe algo ativo com o IP %s\r\nna sua rede que não é um Sylvaran.\r\nO Zentaro pode não funcionar corretamente."},
    {5, "&Norwegian"},
    // 6: not in this row
    {7, "A atualização vai começar!!! Ligue agora a box para que a ligação possa ser estabelecida."},
    {8, "a iniciar o envio do carregador de flash..."},
    {9, "a enviar o carregador de flash..."},
    {10, "envio concluído, a aguardar confirmação..."},
    {11, "Resultado do ping: OK, a box está viva e a falar connosco ;-)"},
    {12, "Resultado do ping: FALHOU!!!"},
    {13, "a limpar os bits de bloqueio..."},
    {14, "falha ao limpar os bits de bloqueio..."},
    {15, "bits de bloqueio limpos..."},
    {16, "falha ao definir os bits de bloqueio..."},
    {17, "bits de bloqueio definidos..."},
    {18, "A enviar o ficheiro para a box..."},
    {19, "ERRO %s, carregamento falhou!"},
    {20, "ERRO ao obter o memCRC32 da box!!"},
    {21, "ERRO, o memCRC32 da box não coincide com o CRC32 local!!"},
    {22, "ERRO ao repor os bits de bloqueio!!"},
    {23, "a apagar a flash..."},
    {24, "ERRO, falha ao apagar a flash, a box ficará inutilizável!!"},
    {25, "a box está a gravar a flash a partir da memória..."},
    {26, "ERRO, falha na cópia para a flash (RC=%d), a box ficará inutilizável!!"},
    {27, "a calcular o CRC32 da flash da STB..."},
    {28, "ERRO ao obter o flashCRC32 da box!!"},
    {29, "ERRO, o CRC32 da flash da box não coincide com o CRC32 local!!"},
    {30, "OK, cópia para a flash concluída"},
    {31, "A box foi gravada com sucesso"},
    {32, "a apagar toda a flash (exceto a fase bmon, claro)..."},
    {33, "OK, flash apagada"},
    {34, "box ligada, a aguardar a segunda confirmação"},
    {35, "Série"},
    {36, "Porta:"},
    {37, "Usar rede"},
    {38, "IP local (PC):"},
    {39, "IP remoto (box):"},
    {40, "escolha um:"},
    {41, "Progresso"},
    {42, "Ação:"},
    {43, "Estado:"},
    {44, "Apagar flash"},
    {45, "Gravar"},
    {46, "Sair"},
    {47, "Comando"},
    {48, "Não foi possível abrir a porta COM, a cancelar"},
    {49, "Tipo de box:"},
    {50, "&Ficheiro"},
    {51, "&Sair"},
    {52, "&Idioma"},
    {53, "&Inglês"},
    {54, "&German"},
    {55, "a calcular o CRC32 na STB..."},
    {56, "a enviar (%u kb/s)"},
    {57, "Faltam approx. %2.2u minutos e %2.2u segundos"},
    {58, "ficheiro demasiado grande!"},
    {59, "Apagar mesmo toda a flash sem o Bmon?"},
    {60, "A box não responde, ligação cancelada!"},
    {61, "Box ligada e pronta"},
    {62, "User Abortou, Saindo"},
    {63, "Apagar a flash durante o processo?"},
    {64, "IP do PC inválido, selecione um IP válido."},
    {65, "Isto restaura apenas o carregador de arranque da 2.ª fase. Depois"},
    {66, "pode gravar a box através do navegador ou de CompactFlash."},
    {67, "Continuar?"},
    {68, "ERRO ao transferir a imagem da box!!"},
    {69, "a transferir a imagem da box..."},
    // 70: not in this row
    {71, "Cópia de segurança concluída"},
    {72, "Erro ao criar a cópia de segurança"},
    {73, "Nenhum JFFS2 válido encontrado na imagem, apagar a flash não é suportado"},
    {74, "&Turkish"},
    {75, "&Spanish"},
    {76, "a iniciar o modo HTTP"},
    {77, "Não é possível fazer ping à box, a usar o modo série"},
    {78, "A box está em modo HTTP por rede"},
    {79, "A box está em modo HTTP por série"},
    {80, "A gravação falhou (%s), a box ficará inutilizável!!"},
    {81, "A calcular a soma de verificação..."},
    {82, "Selecione a imagem a gravar"},
    {83, "Guardar como"},
    {84, "&Portuguese"},
    // 85 to 90: not in this row
    {91, "Há uma tarefa em curso. Se for interrompida agora, a box pode ficar inutilizável.\r\n\r\nFechar mesmo assim?"},
    {92, "&Guardar registo..."},
    {93, "Não foi possível guardar o registo (%s)"},
    // 95 to 99: the verify job
    {95, "Primeiro byte diferente na posição 0x%x da imagem: box 0x%2.2x, imagem 0x%2.2x"},
    {96, "Ler este bloco para encontrar o primeiro byte diferente?"},
    {97, "A flash da box difere da imagem no bloco em 0x%8.8x (posição 0x%x na imagem)"},
    {98, "OK, a flash da box coincide com a imagem"},
    {99, "Verificar com a imagem..."},
    {100, "Não foi escrita nenhuma cópia de segurança: o flash não foi iniciado."},
    {101, "Cópia de segurança antes de flashar"},
    {102, "Registo"},
    {103, "Os blocos do monitor de arranque estão intactos (bloqueados de novo antes da gravação): desligue a box, carregue em Ligar, ligue a box e grave de novo."},
    {104, "O carregador da 2.ª fase da box está intacto, voltou ao seu ciclo: pode gravar de novo."},
};

template <std::size_t N>
void Fill(std::vector<QByteArray>& row, const Entry (&entries)[N])
{
    for (const Entry& e : entries)
        row[static_cast<std::size_t>(e.number)] = QByteArray(e.text);
}

} // namespace

void BuildLocales()
{
    Locales.assign(LocaleRows, std::vector<QByteArray>(LocaleColumns));
    Fill(Locales[LangENG], EngRow);
    Fill(Locales[LangGER], GerRow);
    Fill(Locales[LangNOR], NorRow);
    Fill(Locales[LangTUR], TurRow);
    Locales[LangSPA] = Locales[LangENG];
    for (int n : SpaLacks)
        Locales[LangSPA][static_cast<std::size_t>(n)].clear();
    Fill(Locales[LangSPA], SpaRow);
    Fill(Locales[LangPOR], PorRow);
}

QString Translate(int number, const QString& defaultText)
{
    if (LanguageIndex < Locales.size()) {
        const std::vector<QByteArray>& row = Locales[LanguageIndex];
        if (number >= 0 && static_cast<std::size_t>(number) < row.size() && !row[number].isEmpty()) {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString text = utf8.decode(row[number]);
            if (!utf8.hasError() && !text.isEmpty())
                return text;
        }
    }
    return defaultText;
}

int LanguageFromSystemName(const QString& name)
{
    if (name == QLatin1String("German"))
        return LangGER;
    // Qt names the two written forms "Norwegian Bokmal" and "Norwegian Nynorsk".
    if (name == QLatin1String("Norwegian") || name.startsWith(QLatin1String("Norwegian ")))
        return LangNOR;
    if (name == QLatin1String("Turkish"))
        return LangTUR;
    if (name == QLatin1String("Spanish"))
        return LangSPA;
    if (name == QLatin1String("Portuguese"))
        return LangPOR;
    return LangENG;
}

int LanguageRowOfCode(const QString& code)
{
    int found = -1;
    for (int row = 0; row < int(Locales.size()); ++row) {
        if (!Locales[row].empty() && QString::fromUtf8(Locales[row][0]) == code)
            found = row;
    }
    return found;
}

} // namespace zt
