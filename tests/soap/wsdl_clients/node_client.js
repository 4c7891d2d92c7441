// node's soap drives the service from its WSDL as installed.
// usage: node node_client.js <wsdl> <port> <password> <update origin> <SOAP version 1|2>
// The calls and the lines printed are those of test_wsdl_clients.py.
'use strict';
const soap = require('soap');

async function main([wsdl, port, pwd, origin, version]) {
  const soap12 = version === '2';
  const client = await soap.createClientAsync(wsdl, soap12 ? {forceSoap12Headers: true} : {},
                                              `http://127.0.0.1:${port}/`);
  const service = client.ZentStream[soap12 ? 'ZentStream12' : 'ZentStream'];
  const call = (op, args) => new Promise((resolve, reject) =>
    service[op](args, (err, result) => (err ? reject(err) : resolve(result))));
  const out = (op, fields) => console.log(JSON.stringify({op, ...fields}));
  const connect = async (password) => {
    try {
      out('TestConnect', {result: (await call('TestConnect', {password})).result});
    } catch (err) {
      const fault = err.root.Envelope.Body.Fault;
      out('TestConnect', {fault: soap12 ? fault.Reason.Text.$value : fault.faultstring});
    }
  };

  await connect(pwd);
  let r = await call('startStream', {pwd, pStreamInfo: {
    strMovieURL: 'http://media/\u00e9t\u00e9', ulPortRange: 0x17701388,
    propList: {item: [{szPropName: 'channeid', szPropValue: '7'}]}}});
  out('startStream', {result: r.result, nStreamID: r.nStreamID, nVodFileBitrate: r.nVodFileBitrate,
                      ulChannelID: r.ulChannelID, bLiveStream: r.bLiveStream});
  const sid = r.nStreamID;
  await new Promise((resolve) => process.stdin.once('data', resolve));
  for (const [password, stream] of [[pwd, sid], [pwd, sid + 1000], [pwd + 'x', sid]]) {
    r = await call('getStreamURL', {pwd: password, nStreamID: stream});
    out('getStreamURL', {result: r.result, szStreamUrl: r.szStreamUrl === undefined ? null : r.szStreamUrl});
  }
  r = await call('getStreamState', {pwd, nStreamID: sid});
  out('getStreamState', {result: r.result, ssl: r.ssl.item.map((i) => [i.ulStateID, i.szStateDesc])});
  r = await call('getStreamNetInfo', {pwd, nStreamID: sid});
  out('getStreamNetInfo', {result: r.result, ulConnectNums: r.ulConnectNums, ulTotalDown: r.ulTotalDown,
                           dbVodDownPercent: r.dbVodDownPercent});
  const simple = async (op, args) => out(op, {result: (await call(op, {pwd, ...args})).result});
  await simple('notifyStreamPlay', {nStreamID: sid, nPlayState: 2});
  await simple('setProperties', {nStreamID: sid, propertylist: {item: [{szPropName: 'maxuls', szPropValue: '3'}]}});
  await simple('startVodService', {});
  await simple('stopVodService', {});
  await simple('checkFileVersion', {szUpdateURL: origin + 'setup'});
  await simple('downloadCodecs', {pInfo: {nStreamID: sid, szUpdateURL: origin + 'codecs'}});
  r = await call('stopStream', {pwd, nStreamID: sid});
  out('stopStream', {result: r.result, bStop: r.bStop});
  await connect(pwd + 'x');
  out('sent', {envelope: /xmlns:soap="([^"]+)"/.exec(client.lastRequest)[1]});
}

main(process.argv.slice(2)).then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
