boss, report = Employee.ref(), Employee.ref()
result = where(boss.manages(report), report.name == "Bo").select(boss.name).to_dict()
