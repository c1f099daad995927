// Reads every cell's value, font colour and fill with exceljs's streaming
// reader (styles on). Needs `npm ci` in this folder.
const ExcelJS = require(__dirname + '/node_modules/exceljs');

async function main() {
  const reader = new ExcelJS.stream.xlsx.WorkbookReader(process.argv[2], {
    sharedStrings: 'cache',
    styles: 'cache',
    worksheets: 'emit',
  });
  let n = 0;
  let marked = 0;
  for await (const ws of reader) {
    for await (const row of ws) {
      row.eachCell((cell) => {
        n++;
        const font = cell.font && cell.font.color && cell.font.color.argb;
        const fill = cell.fill && cell.fill.fgColor && cell.fill.fgColor.argb;
        if (font === 'FFFF0000' || fill === 'FFFFFF00') marked++;
      });
    }
  }
  console.error(`cells=${n} marked=${marked}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
