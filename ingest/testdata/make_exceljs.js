// Writes the exceljs fixture: a deviation report without header words whose
// corrections are red text, reasons on yellow fill, the month in the file
// name. Run from the repository root after `npm ci --prefix bench/ingest`:
//   NODE_PATH=bench/ingest/node_modules node ingest/testdata/make_exceljs.js
const path = require('path');
const ExcelJS = require('exceljs');

async function main() {
  const wb = new ExcelJS.Workbook();
  const ws = wb.addWorksheet('Report');
  const red = { color: { argb: 'FFFF0000' } };
  const yellow = { type: 'pattern', pattern: 'solid', fgColor: { argb: 'FFFFFF00' } };
  ws.getCell('A1').value = 'SEQ NO ME';  // the deviation marker as printed
  const rows = [
    [{ richText: [{ text: '31 ' }, { font: { bold: true }, text: 'KX' }] }, '7001 0345', 6, 5120, '04'],
    ['32 KX7002', '0345', 6, 5230, '4'],
    ['33 KX7003', '0345', 6, 'n/a', null],
    ['34 KX7004', '0345', 6, 5400, null],
  ];
  rows.forEach((r, i) => {
    const n = i + 3;
    ws.getCell(`A${n}`).value = r[0];
    ws.getCell(`B${n}`).value = r[1];
    ws.getCell(`C${n}`).value = r[2];
    const k = ws.getCell(`K${n}`);
    k.value = r[3];
    k.font = red;
    ws.getCell(`L${n}`).value = 100 + i;  // a plain number column
    if (r[4] !== null) {
      const m = ws.getCell(`M${n}`);
      m.value = r[4];
      m.fill = yellow;
    }
  });
  await wb.xlsx.writeFile(path.join(__dirname, 'exceljs-deviation-jan-2025.xlsx'));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
